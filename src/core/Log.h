// The log: time-stamped records of numbered level in one file. The daemon's main owns the
// process's one log and hands it down by reference.
#pragma once

#include <atomic>
#include <cstdarg>
#include <string>
#include <string_view>

#include "core/Mutex.h"
#include "core/String.h"

/// Where the log reads its three settings, at every call. The configuration provides the
/// real values; until it is built the defaults below are in force.
class LogSettings {
 public:
  virtual ~LogSettings() = default;
  /// Highest level written (default 1).
  virtual int logLevel() const { return 1; }
  /// Directory of the file "log" (default "/var/log/Kilnhost").
  virtual std::string logDir() const { return "/var/log/Kilnhost"; }
  /// Keys of debug records written whatever the level (default empty).
  virtual std::string debugKeys() const { return ""; }
  /// Whether any debug key is set. Asked before every debug record, so an implementation
  /// should answer without a lock or a copy.
  virtual bool hasDebugKeys() const { return !debugKeys().empty(); }
};

/// Records: "HHMMSS Tttttt Ln message" (debug records "L*"), newlines in messages shown as
/// "<br>", other control characters but tabs as "\xHH", runs of equal records folded into
/// "repeated N times". Safe from any thread.
class Log {
 public:
  constexpr Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  /// Makes `settings` (not owned, must outlive the log) the source of the three settings;
  /// nullptr restores the defaults.
  void setSettings(const LogSettings* settings);
  int logLevel() const;
  std::string logDir() const;
  std::string debugKeys() const;

  /// Opens standard output, or "logDir/log" for appending; a failure leaves the log off.
  void open(bool toStdout) EXCLUDES(mutex_);
  /// Closes and opens the file again from the current logDir (nothing for stdout or none).
  void reopen() EXCLUDES(mutex_);
  /// Closes the stream (tests and shutdown).
  void close() EXCLUDES(mutex_);
  bool isOpen() const EXCLUDES(mutex_);

  /// One normal record, no level filter.
  void write(int level, String message) EXCLUDES(mutex_);
  /// A record when `level` <= logLevel.
  void log(int level, String message);
  void log(int level, const char* text);
  /// Level 3 when logLevel > 2 (printf, cut at 1023 characters).
  void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  /// Level 4 when logLevel > 3.
  void detail(const char* format, ...) __attribute__((format(printf, 2, 3)));
  /// An "L*" record when logLevel > 8 or `key` occurs in the debug keys.
  void debug(const char* key, const char* format, ...) __attribute__((format(printf, 3, 4)));
  /// Under the same condition a level-9 record "key message".
  void debug(const char* key, String message);
  /// Whether debug records of `key` are written. With debugging off (level 8 or below, no
  /// debug keys) this takes no lock and copies nothing.
  bool debugEnabled(const char* key) const;

  /// `message` as a record shows it: line feeds as "<br>", other control characters (but
  /// tabs) and DEL as "\xHH".
  static std::string escapeRecord(std::string_view message);

 private:
  void openPath(const std::string& path) REQUIRES(mutex_);
  void writeRaw(const std::string& text) REQUIRES(mutex_);

  static const LogSettings defaults_;
  std::atomic<const LogSettings*> settings_{nullptr};
  mutable Mutex mutex_;
  int repeatCount_ GUARDED_BY(mutex_) = 0;
  std::string lastRecord_ GUARDED_BY(mutex_);
  int fd_ GUARDED_BY(mutex_) = -1;
  bool stdout_ GUARDED_BY(mutex_) = false;
};

/// The calling thread's kernel thread id.
int currentThreadId();
