// kiln-vdrive: the control command with which people and tests set the virtual drives up.
#pragma once

#include <string>
#include <vector>

#include "Bus.h"

namespace vdrive {

/// status, insert, eject, take, fault, set, reset, and the path queries dir, image, tray.
class Control {
 public:
  explicit Control(std::vector<std::string> args) : args_(std::move(args)) {}
  /// Runs the command; returns the exit status (0 done, 2 bad command line). Throws Failure.
  int run();

  static const char* usage();

 private:
  int status();
  int insert();
  int fault();
  /// Copies the samples of the WAV file `wavPath` into track `t.number` of the drive, setting
  /// the track's bytes. Throws Failure naming a file that is no CD audio.
  void copyTrack(int drive, const std::string& wavPath, Track& t) const;
  /// Copies the image `from` to the drive's disc image, refusing one beyond `capacity` blocks.
  void copyData(int drive, const std::string& from, int64_t capacity,
                const std::string& kind) const;
  std::string describe(int drive, const DriveState& state) const;

  std::vector<std::string> args_;
  Bus bus_;
};

}  // namespace vdrive
