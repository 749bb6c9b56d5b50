#include "core/LineReader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Exception.h"
#include "core/InputStream.h"

namespace {
bool isLineEnd(char c) { return c == '\b' || c == '\r' || c == '\n'; }
}  // namespace

bool LineReader::hasLine() {
  if (scanPos_ < start_) scanPos_ = start_;
  const char* end = static_cast<const char*>(
      std::memchr(buffer_ + scanPos_, '\n', static_cast<size_t>(count_ - scanPos_)));
  int limit = end ? static_cast<int>(end - buffer_) : count_;
  while (scanPos_ < limit && !isLineEnd(buffer_[scanPos_])) ++scanPos_;
  if (scanPos_ < count_) return true;
  return count_ - start_ == kBufferSize;
}

void LineReader::fill() {
  if (start_ > 0) {
    std::memmove(buffer_, buffer_ + start_, static_cast<size_t>(count_ - start_));
    count_ -= start_;
    scanPos_ -= start_;
    start_ = 0;
  }
  ssize_t n;
  for (;;) {
    n = ::read(fd_, buffer_ + count_, static_cast<size_t>(kBufferSize - count_));
    if (n >= 0 || errno == EINTR) {
      if (n >= 0) break;
      continue;
    }
    // A descriptor without data yet is waited for; any other error ends the input, as
    // retrying it would only fail again, at full speed, for ever.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    break;
  }
  if (n <= 0) {
    endOfInput_ = true;
  } else {
    count_ += static_cast<int>(n);
  }
}

const char* LineReader::readLine(int timeoutSeconds) {
  while (!hasLine() && !endOfInput_) {
    if (timeoutSeconds > 0 && waitReadableFd(fd_, timeoutSeconds) == 0) {
      throw Exception(ErrorKind::Timeout, "timeout");
    }
    fill();
  }
  if (count_ == start_) return nullptr;

  int pieceLength = scanPos_ - start_;
  // Text kept after backspaces plus this piece may exceed the line: hand out what fits and
  // leave the rest for the next call.
  int room = kBufferSize - lineLength_;
  if (pieceLength > room) {
    std::memcpy(line_ + lineLength_, buffer_ + start_, static_cast<size_t>(room));
    line_[kBufferSize] = '\0';
    lineLength_ = 0;
    start_ += room;
    return line_;
  }
  std::memcpy(line_ + lineLength_, buffer_ + start_, static_cast<size_t>(pieceLength));
  lineLength_ += pieceLength;
  line_[lineLength_] = '\0';

  int next = scanPos_;
  if (next < count_ && buffer_[next] == '\b') {
    while (next < count_ && buffer_[next] == '\b') {
      if (lineLength_ > 0) --lineLength_;
      ++next;
    }
  } else {
    lineLength_ = 0;
    if (next < count_) {
      if (next + 1 < count_ && buffer_[next + 1] == '\n') ++next;
      ++next;
    }
  }
  start_ = next;
  scanPos_ = next;
  if (start_ == count_) start_ = count_ = scanPos_ = 0;
  return line_;
}
