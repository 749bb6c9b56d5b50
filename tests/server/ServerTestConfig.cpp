// Gives the test process its own configuration directory before the global configuration
// is built: theConfig takes the path of its file from "KilnhostConfig" at construction.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "ServerFixture.h"

namespace {

char dirPath[64];

// Runs before the ordinary static constructors, so before theConfig exists.
__attribute__((constructor(101))) void pointConfigAtPrivateDir() {
  std::snprintf(dirPath, sizeof dirPath, "/tmp/kiln-server-test-XXXXXX");
  if (::mkdtemp(dirPath) == nullptr) return;
  std::string file = std::string(dirPath) + "/config";
  ::setenv("KilnhostConfig", file.c_str(), 1);
}

__attribute__((destructor)) void removePrivateDir() {
  std::error_code ignored;
  if (dirPath[0] != '\0') std::filesystem::remove_all(dirPath, ignored);
}

}  // namespace

namespace servertest {

std::string configDir() { return dirPath; }

}  // namespace servertest
