#include "WebTestConfig.h"

#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "config/Config.h"
#include "support/PrivateConfigDir.h"

namespace webtest {

std::string configDir() { return privateConfigDir(); }

void writeWebFile(const std::string& path, const std::string& text) {
  std::filesystem::path full = std::filesystem::path(privateConfigDir()) / path;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary | std::ios::trunc) << text;
}

void useConfig(const std::string& extraLines) {
  const std::string dir = privateConfigDir();
  for (const char* sub : {"log", "spool", "home"}) std::filesystem::create_directories(dir + "/" + sub);
  passwd* pw = ::getpwuid(::geteuid());
  group* gr = ::getgrgid(::getegid());
  std::string text = "logDir=" + dir + "/log\nspoolDir=" + dir + "/spool\nhomeDir=" + dir +
                     "/home\nexportDir=" + dir + "/export\nuser=" +
                     (pw ? pw->pw_name : std::to_string(::geteuid())) + "\ngroup=" +
                     (gr ? gr->gr_name : std::to_string(::getegid())) + "\n" +
                     // A read keeps the plain keys a test set before unless they are named.
                     "showUsers=true\ncopySupport=true\nmaxOpenConnections=10\n" + extraLines;
  writeWebFile("config", text);
  theConfig.initialize();
  theConfig.reload();
}

}  // namespace webtest
