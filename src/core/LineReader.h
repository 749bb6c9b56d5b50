// Splits the output of a child process into pieces with an optional time-out.
#pragma once

/// Lines end at backspace, carriage return or line feed. A CR LF or LF LF pair counts once;
/// backspaces move the write position back so that the next piece rewrites the end of the
/// previous one, as progress output does. Belongs to one thread.
class LineReader {
 public:
  static constexpr int kBufferSize = 4096;

  /// Reads `fd` (not owned).
  explicit LineReader(int fd) : fd_(fd) {}

  /// True when a line end is buffered, or the buffer is full.
  bool hasLine();
  /// The next piece, NUL-terminated and valid until the next call, or nullptr at the end of
  /// the input. A read error (other than an interruption, or no data yet on a non-blocking
  /// descriptor, which is waited for) ends the input too. With `timeoutSeconds` > 0 each wait for data is limited and throws
  /// Exception("timeout"); buffered bytes stay for a later call.
  const char* readLine(int timeoutSeconds);
  int descriptor() const { return fd_; }

 private:
  void fill();

  int lineLength_ = 0;
  // Unread input is buffer_[start_, count_). The rest is moved to the front only before a
  // read, not after every piece: chatty progress output hands out many pieces per read.
  int start_ = 0;
  int count_ = 0;
  bool endOfInput_ = false;
  int scanPos_ = 0;
  int fd_;
  char buffer_[kBufferSize];
  char line_[kBufferSize + 1];
};
