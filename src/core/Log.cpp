/*
 * Turns messages into escaped, time-stamped lines and appends them to a file or standard output.
 * The filtered calls test the level or debug key against the current settings before they format
 * anything. Normal records then meet in Log::write, which folds repeats, while printf-style debug
 * records bypass the folding and go straight to writeRaw. The mutex covers the descriptor and the
 * repeat state; the settings pointer is atomic and read without it. While the descriptor is
 * negative, records are dropped.
 */
#include "core/Log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "core/Exception.h"

const LogSettings Log::defaults_;

int currentThreadId() { return static_cast<int>(::syscall(SYS_gettid)); }

namespace {

// At 09:05:07, thread 321 and level field "3" give "090507 T00321 L3". localtime_r fills a local
// struct, which matters because debug calls this before it takes the mutex.
std::string prefix(const char* levelField) {
  time_t now = ::time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d T%05d L%s", t.tm_hour, t.tm_min, t.tm_sec,
                currentThreadId(), levelField);
  return buf;
}

}  // namespace

std::string Log::escapeRecord(std::string_view message) {
  std::string text;
  text.reserve(message.size());
  for (char c : message) {
    // Where char is signed, bytes from 128 up would compare below 32; taken as unsigned they pass
    // through, so UTF-8 text stays intact.
    unsigned char b = static_cast<unsigned char>(c);
    if (c == '\n') {
      text += "<br>";
    } else if ((b < 32 && c != '\t') || b == 127) {
      // Client texts reach the log: an escape sequence, a bell or a carriage return must
      // not act on the terminal of whoever reads it.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", b);
      text += escape;
    } else {
      text += c;
    }
  }
  return text;
}

void Log::setSettings(const LogSettings* settings) { settings_.store(settings); }

int Log::logLevel() const {
  // A single load serves both the test and the call, so a concurrent setSettings cannot put a null
  // between them.
  const LogSettings* s = settings_.load();
  return (s ? s : &defaults_)->logLevel();
}
std::string Log::logDir() const {
  const LogSettings* s = settings_.load();
  return (s ? s : &defaults_)->logDir();
}
std::string Log::debugKeys() const {
  const LogSettings* s = settings_.load();
  return (s ? s : &defaults_)->debugKeys();
}

void Log::openPath(const std::string& dir) {
  std::string path = dir + "/log";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

void Log::open(bool toStdout) {
  // The settings are asked before locking, so an implementation's code does not run with mutex_
  // held.
  std::string dir = toStdout ? std::string() : logDir();
  MutexLock lock(mutex_);
  if (fd_ >= 0 && !stdout_) ::close(fd_);
  fd_ = -1;
  stdout_ = toStdout;
  if (toStdout) {
    fd_ = STDOUT_FILENO;
  } else {
    openPath(dir);
  }
}

void Log::reopen() {
  std::string dir = logDir();
  MutexLock lock(mutex_);
  if (fd_ < 0 || stdout_) return;
  ::close(fd_);
  fd_ = -1;
  openPath(dir);
}

void Log::close() {
  MutexLock lock(mutex_);
  if (fd_ >= 0 && !stdout_) ::close(fd_);
  fd_ = -1;
  stdout_ = false;
  repeatCount_ = 0;
  lastRecord_.clear();
}

bool Log::isOpen() const {
  MutexLock lock(mutex_);
  return fd_ >= 0;
}

void Log::writeRaw(const std::string& text) {
  // One write per record keeps records whole even when another process appends too.
  size_t done = 0;
  // A short write resumes at the first unwritten byte; an error other than EINTR drops the rest of
  // the record.
  while (done < text.size()) {
    ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void Log::write(int level, String message) {
  std::string text = escapeRecord(message.view());
  MutexLock lock(mutex_);
  if (fd_ < 0) return;
  // Only the escaped text is compared, not the level. Given "a" three times and then "b", the
  // first "a" is written at once, the count reaches 2, and "repeated 2 times" goes out just ahead
  // of "b".
  if (text == lastRecord_) {
    ++repeatCount_;
    return;
  }
  std::string record;
  if (repeatCount_ > 0) {
    record = "repeated " + std::to_string(repeatCount_) + " times\n";
    repeatCount_ = 0;
  }
  record += prefix(std::to_string(level).c_str());
  record += ' ';
  record += text;
  record += '\n';
  writeRaw(record);
  lastRecord_ = std::move(text);
}

void Log::log(int level, String message) {
  if (level <= logLevel()) write(level, std::move(message));
}

void Log::log(int level, const char* text) {
  if (text != nullptr && level <= logLevel()) write(level, String(text));
}

void Log::info(const char* format, ...) {
  if (logLevel() <= 2) return;
  va_list args;
  va_start(args, format);
  std::string text = formatLimited(1024, format, args);
  va_end(args);
  write(3, String(text));
}

void Log::detail(const char* format, ...) {
  if (logLevel() <= 3) return;
  va_list args;
  va_start(args, format);
  std::string text = formatLimited(1024, format, args);
  va_end(args);
  write(4, String(text));
}

bool Log::debugEnabled(const char* key) const {
  const LogSettings* s = settings_.load();
  if (s == nullptr) s = &defaults_;
  if (s->logLevel() > 8) return true;
  // The key is matched as a substring: with "Process::start" configured, the key "Process" is
  // enabled too. hasDebugKeys comes first to spare the string copy.
  return s->hasDebugKeys() && s->debugKeys().find(key) != std::string::npos;
}

void Log::debug(const char* key, const char* format, ...) {
  if (!debugEnabled(key)) return;
  va_list args;
  va_start(args, format);
  std::string text = formatLimited(1024, format, args);
  va_end(args);
  std::string record = prefix("*") + " " + escapeRecord(text) + "\n";
  MutexLock lock(mutex_);
  if (fd_ < 0) return;
  writeRaw(record);
}

void Log::debug(const char* key, String message) {
  if (!debugEnabled(key)) return;
  // Calls write rather than log, since a matching key must get through even when logLevel is below
  // 9.
  write(9, String(std::string(key) + " " + message.str()));
}
