// Points theLog at a file in a temporary directory with chosen settings, for one test.
#pragma once

#include <string>

#include "core/Log.h"
#include "support/TempDir.h"

class TestLogSettings : public LogSettings {
 public:
  int logLevel() const override { return level; }
  std::string logDir() const override { return dir; }
  std::string debugKeys() const override { return keys; }
  int level = 1;
  std::string dir;
  std::string keys;
};

class LogCapture {
 public:
  explicit LogCapture(int level = 1, std::string keys = "") {
    settings_.level = level;
    settings_.dir = dir_.path();
    settings_.keys = std::move(keys);
    theLog.setSettings(&settings_);
    theLog.open(false);
  }
  ~LogCapture() {
    theLog.close();
    theLog.setSettings(nullptr);
  }
  TestLogSettings& settings() { return settings_; }
  std::string path() const { return dir_ / "log"; }
  std::string text() const { return readFile(path()); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  TestLogSettings settings_;
};
