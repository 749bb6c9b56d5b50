/*
 * Prepares the files a web test works on, all below that test's own directory. The configuration
 * goes through the same writer as any page and is on disk before Config reads it, so a test can
 * call useConfig() again to change settings midway.
 */
#include "WebTestConfig.h"

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "config/Config.h"

namespace webtest {

void WebFixture::writeWebFile(const std::string& path, const std::string& text) const {
  std::filesystem::path full = std::filesystem::path(configDir()) / path;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary | std::ios::trunc) << text;
}

void WebFixture::useConfig(const std::string& extraLines) {
  const std::string dir = configDir();
  for (const char* sub : {"log", "spool", "home"}) std::filesystem::create_directories(dir + "/" + sub);
  passwd* pw = ::getpwuid(::geteuid());
  group* gr = ::getgrgid(::getegid());
  // An id without a name is written as a number. `extraLines` come last so that a test can
  // override a default, as with homeDir.
  std::string text = "logDir=" + dir + "/log\nspoolDir=" + dir + "/spool\nhomeDir=" + dir +
                     "/home\nexportDir=" + dir + "/export\nuser=" +
                     (pw ? pw->pw_name : std::to_string(::geteuid())) + "\ngroup=" +
                     (gr ? gr->gr_name : std::to_string(::getegid())) + "\n" + extraLines;
  writeWebFile("config", text);
  config_.initialize();
  config_.reload();
}

}  // namespace webtest
