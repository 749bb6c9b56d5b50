#include "jobs/ClientConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/Exception.h"
#include "core/Hints.h"
#include "core/Log.h"

void ClientConnection::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

std::string ClientConnection::wireLine(const char* kind, std::string_view text) {
  std::string out(kind);
  out += ' ';
  out += text.substr(0, text.find('\n'));
  out += '\n';
  return out;
}

void ClientConnection::send(const char* kind, const char* text, size_t length) {
  using Clock = std::chrono::steady_clock;
  const std::string out = wireLine(kind, std::string_view(text, length));
  const auto limit = std::chrono::milliseconds(sendMs_);
  Clock::time_point deadline = Clock::now() + limit;
  size_t sent = 0;
  while (sent < out.size()) {
    // A vanished client must not raise SIGPIPE; the next read ends the loop instead. The
    // socket is never left blocking: a full one is waited for, up to the deadline.
    ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      deadline = Clock::now() + limit;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() > 0) {
        pollfd writable{fd_, POLLOUT, 0};
        ::poll(&writable, 1, static_cast<int>(left.count()));
        continue;
      }
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", sendMs_ / 1000.0);
      log_.log(1, emptyString + "connection " + number_ + ": the client read nothing for " +
                        seconds + " s: going on offline");
      quiet_ = true;
      stalled_ = true;
    }
    return;
  }
}

void ClientConnection::finalReply(const char* kind, const char* fmt, va_list args) {
  if (quiet_) return;
  if (openCommands_ <= 0) {
    log_.log(3, emptyString + "error: openCommands = " + openCommands_);
    return;
  }
  std::string text = formatLimited(kReplySize, fmt, args);
  size_t end = text.find('\n');
  send(kind, text.data(), end == std::string::npos ? text.size() : end);
  --openCommands_;
}

void ClientConnection::setProtocol(int32_t protocol) {
  protocol_ = protocol;
  if (protocol >= 2) {
    showCdrecord_ = true;
    showMkisofs_ = true;
  }
}

void ClientConnection::OK(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  finalReply("OK", fmt, args);
  va_end(args);
}

void ClientConnection::ERR(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  finalReply("ERR", fmt, args);
  va_end(args);
}

void ClientConnection::reply(const char* kind, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  line(kind, fmt, args);
  va_end(args);
}

bool ClientConnection::silenced(const char* kind) const {
  return quiet_ || (std::strcmp(kind, "CDRECORD") == 0 && !showCdrecord_) ||
         (std::strcmp(kind, "MKISOFS") == 0 && !showMkisofs_);
}

void ClientConnection::line(const char* kind, const char* fmt, va_list args) {
  if (silenced(kind)) return;
  std::string text = formatLimited(kReplySize, fmt, args);
  size_t end = text.find('\n');
  send(kind, text.data(), end == std::string::npos ? text.size() : end);
}

void ClientConnection::toClient(const char* kind, const String& text) {
  if (silenced(kind)) return;
  if (text.indexOf('\n') >= 0) {
    log_.log(1, "Server::toClient: str contains \\n");
    return;
  }
  send(kind, text.c_str(), static_cast<size_t>(text.length()));
}

bool ClientConnection::waitForCancel(int seconds) {
  if (quiet_) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return false;
  }
  if (input_.buffered() > 0) return true;
  return waitReadableFd(fd_, seconds) != 0;
}

void ClientConnection::pauseBegins() { toClient("INFO", hints::kWritingPause); }

void ClientConnection::pauseEnded() {
  if (protocol_ >= kPauseHintProtocol) toClient("HINT", hints::kWritingResumed);
}

bool ClientConnection::waitForHangUp(std::chrono::milliseconds wait) {
  if (quiet_ || fd_ < 0) {
    std::this_thread::sleep_for(wait);
    return false;
  }
  // A client that closed while the rest of its upload still filled the socket has its end
  // of the stream queued behind those bytes, which are not read now. A line it is sent
  // reaches a socket that was closed, and the reset that answers it ends the wait. A client
  // before protocol 5 knows no such line; one of those that is gone has the pause's INFO
  // line unread, and its close was a reset already.
  if (protocol_ >= kPauseHintProtocol) toClient("HINT", hints::kWritingPaused);
  // Only the hang-up is asked for: the rest of an upload waiting to be read wakes nothing.
  pollfd peer{fd_, POLLRDHUP, 0};
  const int rc = ::poll(&peer, 1, static_cast<int>(wait.count()));
  return rc > 0 && (peer.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}
