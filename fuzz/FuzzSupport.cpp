#include "FuzzSupport.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "config/Config.h"
#include "core/Exception.h"

namespace fuzz {

namespace {

char dirPath[64];

// Runs before the ordinary static constructors, so before theConfig exists.
__attribute__((constructor(101))) void makeWorkDir() {
  std::snprintf(dirPath, sizeof dirPath, "/tmp/kiln-fuzz-XXXXXX");
  if (::mkdtemp(dirPath) == nullptr) return;
  std::string file = std::string(dirPath) + "/config";
  ::setenv("KilnhostConfig", file.c_str(), 1);
  for (const char* sub : {"/spool", "/log", "/home", "/export", "/export/dir"}) {
    ::mkdir((std::string(dirPath) + sub).c_str(), 0700);
  }
}

__attribute__((destructor)) void removeWorkDir() {
  std::error_code ignored;
  if (dirPath[0] != '\0') std::filesystem::remove_all(dirPath, ignored);
}

}  // namespace

const std::string& workDir() {
  static const std::string dir(dirPath);
  return dir;
}

void configure(const std::string& lines) {
  const std::string& dir = workDir();
  std::string text = "anonymousUse=true\naudioCDSupport=false\nlogLevel=1\nuseUTF8=true\n";
  text += "spoolDir=" + dir + "/spool\nlogDir=" + dir + "/log\nhomeDir=" + dir + "/home\n";
  text += "exportDir=" + dir + "/export\nmaxMBytesPerSession=4\nimageOnTheFly=true\n";
  text += lines;
  writeBytes(dir + "/config", reinterpret_cast<const uint8_t*>(text.data()), text.size());
  writeBytes(dir + "/greeting", reinterpret_cast<const uint8_t*>("Hello.\n"), 7);
  theConfig.initialize();
  // A target on a broken configuration would only ever see the refusing greeting.
  if (std::optional<Exception> error = theConfig.configError()) {
    std::fprintf(stderr, "fuzz configuration: %s\n", error->message.c_str());
    std::abort();
  }
}

}  // namespace fuzz
