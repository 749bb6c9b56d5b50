// The web tests' configuration: a directory of each test's own, which is also the web root,
// and a configuration built on its file.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/Config.h"
#include "core/Log.h"
#include "support/TempDir.h"

namespace webtest {

class WebFixture : public ::testing::Test {
 protected:
  /// The directory of the configuration file (no trailing "/").
  std::string configDir() const { return dir_.path(); }
  /// Writes `path` below the configuration directory (creating its directories).
  void writeWebFile(const std::string& path, const std::string& text) const;
  /// Writes the configuration file (log, spool, home directories in the test's directory,
  /// this process's user and group, then `extraLines`) and reads it into `config()`.
  void useConfig(const std::string& extraLines = "");
  /// The test's configuration.
  Config& config() { return config_; }
  /// The log the test's objects write to; closed unless a test opens it.
  Log& log() { return log_; }

 private:
  TempDir dir_;
  Log log_;
  Config config_{log_, String(dir_.path() + "/config")};
};

}  // namespace webtest
