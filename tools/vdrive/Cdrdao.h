// cdrdao-dummy: the cdrdao of the virtual drive, for copying a CD on the fly.
#pragma once

#include <string>
#include <vector>

#include "Bus.h"

namespace vdrive {

/// `copy -n --on-the-fly [--simulate] --speed S -v 2 --source-device R --device W`: prints the
/// source's track table and "Wrote N of M MB" progress, and copies the first session of the
/// reader's medium onto the blank medium in the writer.
class Cdrdao {
 public:
  explicit Cdrdao(std::vector<std::string> args) : args_(std::move(args)) {}
  /// Returns the exit status; throws Failure ("ERROR: ..." texts) on failure.
  int run();

 private:
  std::vector<std::string> args_;
  Bus bus_;
};

}  // namespace vdrive
