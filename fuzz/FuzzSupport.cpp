#include "FuzzSupport.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"

namespace fuzz {

namespace {

// The working directory, made on first use and removed when the program ends.
class WorkDir {
 public:
  WorkDir() {
    char pattern[] = "/tmp/kiln-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    path = pattern;
    for (const char* sub : {"/spool", "/log", "/home", "/export", "/export/dir"}) {
      ::mkdir((path + sub).c_str(), 0700);
    }
  }
  ~WorkDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

}  // namespace

// A fuzz target is called with nothing but its bytes, so what the runs share lives here.
const std::string& workDir() {
  static const WorkDir dir;
  return dir.path;
}

Log& log() {
  static Log targetLog;
  return targetLog;
}

Config& config() {
  static Config configuration{log(), String(workDir() + "/config")};
  return configuration;
}

void configure(const std::string& lines) {
  const std::string& dir = workDir();
  std::string text = "anonymousUse=true\naudioCDSupport=false\nlogLevel=1\nuseUTF8=true\n";
  text += "spoolDir=" + dir + "/spool\nlogDir=" + dir + "/log\nhomeDir=" + dir + "/home\n";
  text += "exportDir=" + dir + "/export\nmaxMBytesPerSession=4\nimageOnTheFly=true\n";
  text += lines;
  writeBytes(dir + "/config", reinterpret_cast<const uint8_t*>(text.data()), text.size());
  writeBytes(dir + "/greeting", reinterpret_cast<const uint8_t*>("Hello.\n"), 7);
  config().initialize();
  // A target on a broken configuration would only ever see the refusing greeting.
  if (std::optional<Exception> error = config().configError()) {
    std::fprintf(stderr, "fuzz configuration: %s\n", error->message.c_str());
    std::abort();
  }
}

}  // namespace fuzz
