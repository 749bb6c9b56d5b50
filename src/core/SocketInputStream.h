// Buffered input of one connection, with the mark and reset that the HTTP tokenizer needs to
// push a character back, and a bounded wait for the peer's first byte.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/InputStream.h"

/// Reads a connected descriptor (not owned) through a buffer. Belongs to one thread.
class SocketInputStream : public InputStream {
 public:
  static constexpr int kDefaultBufferSize = 4096;

  /// Reads `fd`; the caller keeps ownership of the descriptor.
  explicit SocketInputStream(int fd, int bufferSize = kDefaultBufferSize);
  SocketInputStream(const SocketInputStream&) = delete;
  SocketInputStream& operator=(const SocketInputStream&) = delete;

  /// The next byte (0..255), or -1 at end of input or on a read error. An empty buffer is
  /// refilled with one read of the descriptor; a mark that is still within its limit keeps
  /// the bytes from the mark onward across the refill.
  int read();
  /// Up to `size` buffered bytes, refilling once when none are buffered: the count, 0 at end
  /// of input, -1 on error. Honours the mark like `read()`.
  int read(char* buffer, int size) override;
  int descriptor() const override { return fd_; }

  /// Remembers the current position; a `reset` within the next `limit` bytes returns to it.
  /// Grows the buffer to at least `limit` + 1024 bytes so that a refill has room.
  void mark(int limit);
  /// Back to the mark when one is set and at most its limit was read since; otherwise the
  /// mark is dropped and the position stays.
  void reset();
  /// True at once when unread bytes are buffered; otherwise waits up to `milliseconds` for
  /// the descriptor to become readable. Only a plain time-out answers false: an interrupted
  /// or failed wait counts as the peer having spoken.
  bool waitForData(int milliseconds);

  /// From now on a refill waits for the descriptor only until `deadline`; past it, reads
  /// answer -1 as on a read error and `timedOut` turns true. Bytes already buffered are
  /// still handed out.
  void setDeadline(std::chrono::steady_clock::time_point deadline);
  /// True once a read found the deadline passed.
  bool timedOut() const { return timedOut_; }
  /// Hands out every buffered byte not read yet and forgets them (and the mark): what the
  /// peer sent ahead, for a new reader of the descriptor.
  std::string takeBuffered();

  /// Bytes buffered and not yet handed out.
  int available() const { return count_ - pos_; }
  /// Current size of the buffer (grows with `mark`).
  int bufferSize() const { return static_cast<int>(buffer_.size()); }

 private:
  /// One read of the descriptor after making room: its result (bytes, 0 at end, -1 error).
  int fill();
  /// Waits for input until the deadline; false (and `timedOut_` set) when it passed.
  bool waitUntilDeadline();

  int fd_;
  std::vector<char> buffer_;
  int count_ = 0;
  int pos_ = 0;
  int markPos_ = -1;
  int markLimit_ = 0;
  bool hasDeadline_ = false;
  bool timedOut_ = false;
  std::chrono::steady_clock::time_point deadline_;
};
