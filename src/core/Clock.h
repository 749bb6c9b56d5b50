// Time and waiting as the code that waits sees them, so that a test can drive both.
#pragma once

#include <ctime>

/// The source of the current time and of pauses.
class Clock {
 public:
  virtual ~Clock() = default;
  /// Seconds since the epoch.
  virtual time_t now() const = 0;
  /// Pauses the calling thread for `seconds`.
  virtual void sleepFor(int seconds) = 0;
};

/// The system's clock: `std::time` and a real sleep.
class SystemClock final : public Clock {
 public:
  time_t now() const override;
  void sleepFor(int seconds) override;
};
