// Running the real programs the virtual drive stands on (genisoimage, Kilncheck).
#pragma once

#include <string>
#include <vector>

namespace vdrive {

/// The real mkisofs: genisoimage found in PATH, else /usr/bin/genisoimage.
std::string realMkisofs();

/// The directory of the running program as it was called (argv[0]'s directory, or where
/// PATH found it), for finding programs installed beside it.
std::string ownDirectory(const std::string& argv0);

/// Replaces this process with `program` and `args` (argv[0] is `program`). Throws Failure
/// when it cannot be executed.
[[noreturn]] void execProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace vdrive
