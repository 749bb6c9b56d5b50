#include "server/ClientConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/Exception.h"
#include "core/Log.h"

void ClientConnection::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Marks the descriptor as gone, so a second call cannot close a number the system has since
  // reused.
  fd_ = -1;
}

void ClientConnection::send(const char* kind, const char* text, size_t length) {
  std::string out(kind);
  out += ' ';
  out.append(text, length);
  out += '\n';
  size_t sent = 0;
  while (sent < out.size()) {
    // A vanished client must not raise SIGPIPE; the next read ends the loop instead.
    ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void ClientConnection::finalReply(const char* kind, const char* fmt, va_list args) {
  if (quiet_) return;
  if (openCommands_ <= 0) {
    theLog.log(3, emptyString + "error: openCommands = " + openCommands_);
    return;
  }
  std::string text = formatLimited(kReplySize, fmt, args);
  size_t end = text.find('\n');
  send(kind, text.data(), end == std::string::npos ? text.size() : end);
  --openCommands_;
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
    theLog.log(1, "Server::toClient: str contains \\n");
    return;
  }
  send(kind, text.c_str(), static_cast<size_t>(text.length()));
}

bool ClientConnection::waitForInput(int seconds) {
  if (quiet_) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return false;
  }
  if (input_.buffered() > 0) return true;
  return waitReadableFd(fd_, seconds) != 0;
}
