// The web tests' own configuration directory, which is also their web root: theConfig
// takes the path of its file from "KilnhostConfig" when it is built, so WebTestConfig.cpp
// points it at a private directory before any static constructor runs.
#pragma once

#include <string>

namespace webtest {

/// The directory of the configuration file (no trailing "/").
std::string configDir();
/// Writes `path` below the configuration directory (creating its directories).
void writeWebFile(const std::string& path, const std::string& text);
/// Writes the configuration file (log, spool, home directories in the private directory,
/// this process's user and group, then `extraLines`) and reads it into theConfig.
void useConfig(const std::string& extraLines = "");

}  // namespace webtest
