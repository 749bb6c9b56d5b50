// dvd+rw-format-dummy: formats the DVD+RW in a virtual drive.
#pragma once

#include <string>
#include <vector>

#include "Bus.h"

namespace vdrive {

/// `-help` prints the banner and usage; `DEVICE` prints "* formatting N%" progress and leaves
/// the DVD+RW blank and formatted.
class DvdFormat {
 public:
  explicit DvdFormat(std::vector<std::string> args) : args_(std::move(args)) {}
  /// Returns the exit status; throws Failure (":-( ..." texts) on failure.
  int run();

 private:
  std::vector<std::string> args_;
};

}  // namespace vdrive
