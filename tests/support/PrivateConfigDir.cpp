/*
 * Creates a directory under /tmp at load time, names its config file in the environment, and
 * deletes the tree at exit.
 */
#include "support/PrivateConfigDir.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>

namespace {

// A plain array, not a std::string: the early constructor fills it before a string here would be
// constructed.
char dirPath[64];

// Runs before the ordinary static constructors, so before theConfig exists.
__attribute__((constructor(101))) void pointConfigAtPrivateDir() {
  std::snprintf(dirPath, sizeof dirPath, "/tmp/kiln-test-config-XXXXXX");
  if (::mkdtemp(dirPath) == nullptr) return;
  std::string file = std::string(dirPath) + "/config";
  ::setenv("KilnhostConfig", file.c_str(), 1);
}

__attribute__((destructor)) void removePrivateDir() {
  std::error_code ignored;
  if (dirPath[0] != '\0') std::filesystem::remove_all(dirPath, ignored);
}

}  // namespace

std::string privateConfigDir() { return dirPath; }
