// A temporary configuration directory for the configuration tests.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "config/Config.h"
#include "core/Log.h"

namespace configtest {

/// Keeps an environment variable and restores it on destruction.
class SavedEnv {
 public:
  explicit SavedEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) value_ = v;
  }
  ~SavedEnv() {
    if (value_) {
      ::setenv(name_.c_str(), value_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> value_;
};

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string userNameOf(uid_t id) {
  passwd* p = getpwuid(id);
  return p ? p->pw_name : std::to_string(id);
}

inline std::string groupNameOf(gid_t id) {
  group* g = getgrgid(id);
  return g ? g->gr_name : std::to_string(id);
}

/// A fresh directory whose file "config" the tests build their Config on, with their log;
/// "KilnhostConfig" names it too, for the virtual drive's programs the checks run.
class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kiln-config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    configPath = dir + "/config";
    ::setenv("KilnhostConfig", configPath.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  /// Writes the configuration file and builds a Config on it.
  std::unique_ptr<Config> configWith(const std::string& text) {
    writeText(configPath, text);
    return std::make_unique<Config>(log, String(configPath));
  }

  /// The message of what `read` throws, or "" when it throws nothing.
  static std::string readError(Config& config) {
    try {
      config.read();
    } catch (const Exception& e) {
      return e.message.str();
    }
    return "";
  }

  SavedEnv savedConfig_{"KilnhostConfig"};
  SavedEnv savedHome_{"HOME"};
  /// The log the configurations write to; closed unless a test opens it on its directory.
  Log log;
  std::string dir;
  std::string configPath;
};

}  // namespace configtest
