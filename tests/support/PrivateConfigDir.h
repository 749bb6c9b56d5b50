// A configuration directory of the test program's own, in place before the process-wide
// configuration is built: theConfig takes the path of its file from "KilnhostConfig" at
// construction. A test program links support/PrivateConfigDir.cpp to have it.
#pragma once

#include <string>

/// The directory whose "config" file "KilnhostConfig" names; made before any ordinary static
/// constructor runs and removed with everything in it when the program ends.
std::string privateConfigDir();
