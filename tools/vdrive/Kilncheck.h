// Kilncheck-dummy: the real verify program, reading a virtual drive's disc image.
#pragma once

#include <string>
#include <vector>

namespace vdrive {

/// Runs `Kilncheck` from the directory this program was called from, with every argument that
/// names a virtual drive (a device file /dev/scdN or /dev/srN, or an address) replaced by that
/// drive's disc image; the other arguments pass unchanged.
class Kilncheck {
 public:
  Kilncheck(std::string argv0, std::vector<std::string> args)
      : argv0_(std::move(argv0)), args_(std::move(args)) {}
  /// Does not return when Kilncheck starts; throws Failure otherwise.
  [[noreturn]] void run();

 private:
  std::string argv0_;
  std::vector<std::string> args_;
};

}  // namespace vdrive
