// The program to run for one of the configured tools.
#pragma once

#include "core/String.h"

/// The configuration's path item `key` ("cdrdaoPath", "growisofsPath", "verifyPath", ...),
/// with "-dummy" appended when "simulation" is on and the path does not end so already: the
/// simulated drive's stand-in for the tool, found in the same place. Throws the
/// configuration's access error when the item is missing or mistyped.
String toolProgram(const char* key);
