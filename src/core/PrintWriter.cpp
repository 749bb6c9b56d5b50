#include "core/PrintWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Exception.h"
#include "core/InputStream.h"
#include "core/Log.h"

PrintWriter::PrintWriter(Log& log, int fd, int timeoutSeconds)
    : log_(log), timeoutSeconds_(timeoutSeconds) {
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (fd_ < 0) {
    int e = errno;
    throw Exception("PrintWriter::PrintWriter: dup %d %s", e, std::strerror(e));
  }
}

PrintWriter::~PrintWriter() { close(); }

void PrintWriter::close() {
  if (fd_ != -1) {
    ::close(fd_);
    fd_ = -1;
  }
}

void PrintWriter::print(const String& text) { write(text.c_str(), 0, text.length()); }
void PrintWriter::print(const char* text) { write(text, 0, static_cast<int>(std::strlen(text))); }

void PrintWriter::write(const char* buffer, int offset, int length) {
  const char* p = buffer + offset;
  int left = length;
  while (left > 0) {
    // The time-out applies to each wait, not the whole call: a slow peer that keeps taking some
    // bytes can hold the loop much longer.
    int rc = waitDescriptor(fd_, POLLOUT, timeoutSeconds_);
    if (rc == 0) throw Exception(ErrorKind::Timeout, "timeout");
    if (rc < 0) {
      int e = errno;
      log_.debug("PrintWriter::write",
                 String(emptyString + "select: errno = " + e + " <" + std::strerror(e) + ">"));
    }
    ssize_t n;
    do {
      // Never block past the time-out: a socket takes what fits now, the rest after the next poll.
      n = ::send(fd_, p, static_cast<size_t>(left), MSG_NOSIGNAL | MSG_DONTWAIT);
      // send works on sockets only; pipes and files report ENOTSOCK and are written plainly.
      if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, p, static_cast<size_t>(left));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      // errno is saved first because building the message and logging may change it.
      int e = errno;
      log_.debug("PrintWriter::write",
                 String(emptyString + "write: errno = " + e + " <" + std::strerror(e) + ">"));
      return;
    }
    if (n == 0) return;
    p += n;
    left -= static_cast<int>(n);
  }
}
