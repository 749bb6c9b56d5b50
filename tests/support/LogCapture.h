// A log on a file in a temporary directory with chosen settings, for one test.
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

/// Opens `log()` on "<dir>/log" with the given level and debug keys, and closes it again at
/// the end. What the test builds is handed `log()` (a LogCapture converts to it).
class LogCapture {
 public:
  /// Captures a log of its own.
  explicit LogCapture(int level = 1, std::string keys = "")
      : LogCapture(own_, level, std::move(keys)) {}
  /// Captures the records of `log` (not owned, outlives the capture).
  LogCapture(Log& log, int level, std::string keys = "") : log_(log) {
    settings_.level = level;
    settings_.dir = dir_.path();
    settings_.keys = std::move(keys);
    log_.setSettings(&settings_);
    log_.open(false);
  }
  ~LogCapture() {
    log_.close();
    log_.setSettings(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Log& log() { return log_; }
  operator Log&() { return log_; }  // NOLINT: handed to what the test builds
  TestLogSettings& settings() { return settings_; }
  std::string path() const { return dir_ / "log"; }
  std::string text() const { return readFile(path()); }
  const TempDir& dir() const { return dir_; }

 private:
  Log own_;
  Log& log_;
  TempDir dir_;
  TestLogSettings settings_;
};
