/*
 * Buffers input from a descriptor and offers helpers to skip input, wait on a descriptor and
 * create parent directories. Single bytes and small reads come from the buffer between pos_ and
 * count_, which is refilled only once it is used up.
 */
#include "core/InputStream.h"

#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

FdInputStream::FdInputStream(int fd, int bufferSize)
    : fd_(fd), buf_(static_cast<size_t>(bufferSize), '\0') {}

bool FdInputStream::refill() {
  ssize_t n;
  do {
    n = ::read(fd_, buf_.data(), buf_.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  count_ = static_cast<int>(n);
  pos_ = 0;
  return true;
}

int FdInputStream::read(char* buffer, int size) {
  if (size <= 0) return 0;
  // Buffered bytes are returned alone, even when fewer than asked for, so this call does not block
  // while some are at hand.
  if (pos_ < count_) {
    int n = std::min(size, count_ - pos_);
    std::memcpy(buffer, buf_.data() + pos_, static_cast<size_t>(n));
    pos_ += n;
    return n;
  }
  // Large reads bypass the buffer.
  if (size >= static_cast<int>(buf_.size())) {
    ssize_t n;
    do {
      n = ::read(fd_, buffer, static_cast<size_t>(size));
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
  }
  if (!refill()) return count_ = pos_ = 0, 0;
  // Recurses once at most, as the refilled buffer now holds at least one byte.
  return read(buffer, size);
}

void FdInputStream::unread(std::string_view bytes) {
  // Assembled apart because the unread tail lies in the buffer about to be overwritten.
  std::string pending(bytes);
  pending.append(buf_, static_cast<size_t>(pos_), static_cast<size_t>(count_ - pos_));
  // With 10000 bytes left of 16384, putting back 8000 grows the buffer to 18000.
  if (pending.size() > buf_.size()) buf_.resize(pending.size());
  pending.copy(buf_.data(), pending.size());
  count_ = static_cast<int>(pending.size());
  pos_ = 0;
}

int FdInputStream::get() {
  if (pos_ >= count_ && !refill()) return -1;
  // The cast keeps byte 0xFF at 255, distinct from the -1 that means no byte.
  return static_cast<unsigned char>(buf_[static_cast<size_t>(pos_++)]);
}

int64_t skipInput(InputStream& in, int64_t count) {
  char chunk[16384];
  int64_t skipped = 0;
  while (skipped < count) {
    int want = static_cast<int>(std::min<int64_t>(count - skipped, sizeof chunk));
    int n = in.read(chunk, want);
    if (n <= 0) break;
    skipped += n;
  }
  return skipped;
}

int waitDescriptor(int fd, short events, int seconds) {
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &end);
  // The deadline is fixed once, so repeated signals cannot prolong the wait.
  end.tv_sec += seconds;
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative: from 9.9 s to 10.2 s it is 1000 - 700 = 300 ms.
    long long leftMs = (end.tv_sec - now.tv_sec) * 1000LL + (end.tv_nsec - now.tv_nsec) / 1000000;
    // poll would take a negative time-out as no limit.
    if (leftMs < 0) leftMs = 0;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(leftMs));
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

int waitReadableFd(int fd, int seconds) { return waitDescriptor(fd, POLLIN, seconds); }

int waitReadable(const InputStream& in, int seconds) { return waitReadableFd(in.descriptor(), seconds); }

void makeDirs(const char* path) {
  char buf[1024];
  size_t n = std::strlen(path);
  if (n > 1023) n = 1023;
  std::memcpy(buf, path, n);
  buf[n] = '\0';
  // Starting at 1 skips a leading slash: "/a/b/c" creates "/a", then "/a/b".
  for (size_t i = 1; i < n; ++i) {
    if (buf[i] == '/') {
      buf[i] = '\0';
      ::mkdir(buf, 0700);
      buf[i] = '/';
    }
  }
}
