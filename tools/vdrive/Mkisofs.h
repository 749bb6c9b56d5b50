// mkisofs-vdrive: the real mkisofs, with a virtual drive named by -M read from its disc image.
#pragma once

#include <string>
#include <vector>

#include "Bus.h"

namespace vdrive {

/// Runs genisoimage with the arguments as given, except that the argument of -M, when it names
/// a virtual drive (an address as the daemon passes it, or a device file), becomes that
/// drive's disc image, so a further session merges the previous one as from a real drive.
class Mkisofs {
 public:
  explicit Mkisofs(std::vector<std::string> args) : args_(std::move(args)) {}
  /// Does not return when genisoimage starts; throws Failure otherwise.
  [[noreturn]] void run();

  /// `args` with every -M argument that names a virtual drive replaced by its disc image.
  static std::vector<std::string> mapPrevious(const Bus& bus, std::vector<std::string> args);

 private:
  std::vector<std::string> args_;
};

}  // namespace vdrive
