// Byte input with a descriptor underneath, and the stream helpers built on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// A buffered byte source over a descriptor.
class InputStream {
 public:
  virtual ~InputStream() = default;
  /// Reads up to `size` bytes: the count, 0 at end of input, -1 on error.
  virtual int read(char* buffer, int size) = 0;
  /// The descriptor underneath.
  virtual int descriptor() const = 0;
};

/// A plain buffered reader on a descriptor (not owned).
class FdInputStream : public InputStream {
 public:
  explicit FdInputStream(int fd, int bufferSize = 16384);
  int read(char* buffer, int size) override;
  int descriptor() const override { return fd_; }
  /// Next byte (0..255), or -1 at end of input or on error.
  int get();
  /// Bytes buffered but not yet handed out.
  int buffered() const { return count_ - pos_; }
  /// `bytes` are handed out before anything still buffered or read from the descriptor:
  /// input that an earlier reader of the descriptor took in but did not consume.
  void unread(std::string_view bytes);

 private:
  bool refill();
  int fd_;
  std::string buf_;
  int count_ = 0;
  int pos_ = 0;
};

/// Reads and discards `count` bytes, in chunks of at most 16384, stopping early at end of
/// input or on a read error. Returns the number of bytes discarded.
int64_t skipInput(InputStream& in, int64_t count);
/// Waits until the descriptor is readable or `seconds` passed; resumes after signals.
/// Positive when readable, 0 on time-out, negative on error. Buffered bytes are not seen.
int waitReadable(const InputStream& in, int seconds);
int waitReadableFd(int fd, int seconds);
/// Waits until `fd` reports one of the poll `events` or `seconds` passed, resuming after
/// signals with the time that is left. Positive when ready, 0 on time-out, negative on error.
int waitDescriptor(int fd, short events, int seconds);
/// Creates (mode 0700) every directory named by a prefix of `path` that ends before a "/";
/// the last component is not created. Errors are ignored. Paths up to 1023 characters.
void makeDirs(const char* path);
