/*
 * Hands out a descriptor's bytes from one buffer that is refilled by one `read` call at a time.
 * Both `read` forms call `fill` only once `pos_` has caught up with `count_`, so unread bytes are
 * not overwritten. `reset` moves `pos_` back within the buffer, and `fill` keeps the marked bytes
 * as long as the mark holds. A deadline bounds refills only.
 */
#include "core/SocketInputStream.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

SocketInputStream::SocketInputStream(int fd, int bufferSize)
    : fd_(fd), buffer_(static_cast<size_t>(std::max(bufferSize, 1))) {}

int SocketInputStream::fill() {
  // With the mark at 4000, `pos_` and `count_` at 4096 and a limit of 200, the 96 marked bytes
  // move to the front and the new input lands behind them at offset 96.
  if (markPos_ >= 0 && pos_ - markPos_ <= markLimit_) {
    // Keep the marked bytes: slide them to the front. `mark` sized the buffer so that at
    // least 1024 bytes stay free behind them.
    int kept = count_ - markPos_;
    std::memmove(buffer_.data(), buffer_.data() + markPos_, static_cast<size_t>(kept));
    count_ = kept;
    pos_ -= markPos_;
    markPos_ = 0;
  } else {
    markPos_ = -1;
    count_ = pos_ = 0;
  }
  if (hasDeadline_ && !waitUntilDeadline()) return -1;
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data() + count_, buffer_.size() - static_cast<size_t>(count_));
  } while (n < 0 && errno == EINTR);
  if (n > 0) count_ += static_cast<int>(n);
  return static_cast<int>(n);
}

bool SocketInputStream::waitUntilDeadline() {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut_ = true;
      return false;
    }
    pollfd pfd{fd_, POLLIN, 0};
    // Capped because poll takes an int. A wait ended by the cap or a signal goes round again with
    // the time left recomputed, so neither moves the deadline.
    int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (rc < 0 && errno == EINTR) continue;
    // Readable, or an error the read itself will report.
    if (rc != 0) return true;
  }
}

void SocketInputStream::setDeadline(std::chrono::steady_clock::time_point deadline) {
  deadline_ = deadline;
  hasDeadline_ = true;
}

std::string SocketInputStream::takeBuffered() {
  std::string rest(buffer_.data() + pos_, static_cast<size_t>(count_ - pos_));
  count_ = pos_ = 0;
  markPos_ = -1;
  return rest;
}

int SocketInputStream::read() {
  if (pos_ >= count_ && fill() <= 0) return -1;
  // The cast keeps byte 0xFF at 255, apart from the -1 that means end of input.
  return static_cast<unsigned char>(buffer_[static_cast<size_t>(pos_++)]);
}

int SocketInputStream::read(char* buffer, int size) {
  if (size <= 0) return 0;
  if (pos_ >= count_) {
    int n = fill();
    if (n <= 0) return n;
  }
  int n = std::min(size, count_ - pos_);
  std::memcpy(buffer, buffer_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

void SocketInputStream::mark(int limit) {
  if (limit < 0) limit = 0;
  size_t wanted = static_cast<size_t>(limit) + 1024;
  if (buffer_.size() < wanted) buffer_.resize(wanted);
  markPos_ = pos_;
  markLimit_ = limit;
}

void SocketInputStream::reset() {
  if (markPos_ >= 0 && pos_ - markPos_ <= markLimit_) {
    pos_ = markPos_;
  } else {
    markPos_ = -1;
  }
}

bool SocketInputStream::waitForData(int milliseconds) {
  if (pos_ < count_) return true;
  // poll rather than select: a descriptor number above FD_SETSIZE must not corrupt memory.
  pollfd pfd{fd_, POLLIN, 0};
  // A negative time would make poll wait without limit, so it becomes 0.
  int rc = ::poll(&pfd, 1, std::max(milliseconds, 0));
  return rc != 0;
}
