// Makes a write or a blank take as long as a real drive of the asked speed would.
#pragma once

#include <cstdint>
#include <time.h>

namespace vdrive {

/// 1x is 150 KiB/s on a CD and 1385 kB/s on a DVD; the `pace` setting scales the time (0: no
/// waiting at all).
class Pacer {
 public:
  static constexpr double kCdSpeed = 153600.0;
  static constexpr double kDvdSpeed = 1385000.0;

  Pacer(double bytesPerSecondAt1x, int speed, double pace);

  /// Sleeps `seconds` × `pace`; returns the seconds slept.
  static double pause(double seconds, double pace);

  /// Sleeps until `bytes` would have been written since the start.
  void wait(int64_t bytes) const;
  /// Seconds since the start.
  double elapsed() const;
  /// The speed shown in progress lines ("8.0x").
  double shownSpeed(int64_t bytes) const;

 private:
  double bytesPerSecond_;  ///< at the asked speed; 0 when not paced
  double asked_;
  double unit_;
  timespec start_;
};

}  // namespace vdrive
