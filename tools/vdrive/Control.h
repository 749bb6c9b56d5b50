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
  std::string describe(int drive, const DriveState& state) const;

  std::vector<std::string> args_;
  Bus bus_;
};

}  // namespace vdrive
