// Gives the drive tests their own configuration directory before the global configuration
// is built: theConfig takes the path of its file from "KilnhostConfig" at construction.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "DriveTestSupport.h"

namespace {

char dirPath[64];

__attribute__((constructor(101))) void pointConfigAtPrivateDir() {
  std::snprintf(dirPath, sizeof dirPath, "/tmp/kiln-drive-test-XXXXXX");
  if (::mkdtemp(dirPath) == nullptr) return;
  std::string file = std::string(dirPath) + "/config";
  ::setenv("KilnhostConfig", file.c_str(), 1);
}

__attribute__((destructor)) void removePrivateDir() {
  std::error_code ignored;
  if (dirPath[0] != '\0') std::filesystem::remove_all(dirPath, ignored);
}

}  // namespace

namespace drivetest {

std::string configDir() { return dirPath; }

}  // namespace drivetest
