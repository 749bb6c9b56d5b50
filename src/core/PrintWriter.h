// An unbuffered writer on a duplicated descriptor, with a write time-out.
#pragma once

#include "core/String.h"

class Log;

class PrintWriter {
 public:
  /// Duplicates `fd` (the caller keeps its own); throws "PrintWriter::PrintWriter: dup E text".
  /// Failed writes are traced to `log` (not owned, outlives the writer).
  PrintWriter(Log& log, int fd, int timeoutSeconds = 60);
  ~PrintWriter();
  PrintWriter(const PrintWriter&) = delete;
  PrintWriter& operator=(const PrintWriter&) = delete;

  /// Closes the descriptor; harmless twice.
  void close();
  void print(const String& text);
  void print(const char* text);
  /// Writes `length` bytes from `buffer + offset`. Throws Exception("timeout") when the peer
  /// takes nothing for the time-out; a failed write is traced (key "PrintWriter::write") and
  /// drops the rest.
  void write(const char* buffer, int offset, int length);
  int descriptor() const { return fd_; }

 private:
  Log& log_;
  int fd_ = -1;
  int timeoutSeconds_;
};
