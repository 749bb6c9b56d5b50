#include "client/NativeClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/Exception.h"

namespace {

// The steady clock keeps deadlines right when the system's wall time is changed.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Connects the non-blocking `fd` to `address` within `deadlineMs` (below 0: no limit).
// Returns 0, an errno value, or ETIMEDOUT.
int connectWithin(int fd, const addrinfo& address, int64_t deadlineMs) {
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return 0;
  // An interrupted connect goes on in the background just like one in progress, so both are
  // awaited below instead of calling connect again.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  for (;;) {
    int step = -1;
    if (deadlineMs >= 0) {
      // The time left is computed anew each round, so that interrupted polls do not extend the
      // limit.
      const int64_t left = deadlineMs - nowMs();
      if (left <= 0) return ETIMEDOUT;
      step = static_cast<int>(left);
    }
    pollfd pfd{fd, POLLOUT, 0};
    const int rc = ::poll(&pfd, 1, step);
    if (rc < 0 && errno != EINTR) return errno;
    if (rc > 0) break;
  }
  // Writability only means that the attempt has ended. SO_ERROR tells how: 0 for a connection,
  // otherwise an errno value such as ECONNREFUSED.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

int connectSocket(const std::string& host, int port, int timeoutSeconds) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  const std::string service = std::to_string(port);
  // The name is resolved before the deadline is set, so the time-out counts only the connection
  // attempts.
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses) != 0) {
    throw Exception(ErrorKind::CannotConnect, "cannot connect to %s:%d", host.c_str(), port);
  }
  // A name may stand for several addresses (IPv6 and IPv4 for "localhost"); the server
  // listens on one of them. The time-out holds for all of them together.
  const int64_t until = timeoutSeconds > 0 ? nowMs() + int64_t{timeoutSeconds} * 1000 : -1;
  int connected = -1;
  bool timedOut = false;
  // A refused or unreachable address leads on to the next one. A time-out ends the loop, as the
  // shared deadline leaves nothing for the others.
  for (addrinfo* a = addresses; a != nullptr && connected < 0 && !timedOut; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    const int error = connectWithin(fd, *a, until);
    // Only the connect needs a non-blocking socket. readLine relies on a blocking one: without a
    // deadline or hook, wait returns at once and the read itself does the waiting.
    if (error == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) {
      connected = fd;
    } else {
      timedOut = error == ETIMEDOUT;
      ::close(fd);
    }
  }
  ::freeaddrinfo(addresses);
  if (connected < 0 && timedOut) {
    throw Exception("no answer from %s:%d within %d s", host.c_str(), port, timeoutSeconds);
  }
  if (connected < 0) {
    throw Exception(ErrorKind::CannotConnect, "cannot connect to %s:%d", host.c_str(), port);
  }
  return connected;
}

NativeClient::~NativeClient() { close(); }

void NativeClient::close() {
  channel_.close();
  input_.clear();
  scanned_ = 0;
  early_.clear();
  earlyBytes_ = 0;
}

// The message goes through "%s" because it can contain a host name, whose percent signs must not
// act as format directives.
void NativeClient::fail(const std::string& message) {
  close();
  throw Exception("%s", message.c_str());
}

// With a time-out of 5 this gives the present time plus 5000 ms. The result is an absolute time,
// so a caller can keep it across several waits.
int64_t NativeClient::deadline(bool timed) const {
  return timed && timeoutSeconds_ > 0 ? nowMs() + int64_t{timeoutSeconds_} * 1000 : -1;
}

Reply NativeClient::connect(const std::string& host, int port) {
  close();
  host_ = host;
  port_ = port;
  channel_ = Channel::open(host, port, timeoutSeconds_);
  // Each command waits for its reply: a short line must not sit in the send buffer waiting
  // for the acknowledgement of the previous one.
  int one = 1;
  ::setsockopt(channel_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // In one piece: the server drops whatever follows the method word in its first read.
  sendBytes("KILN\n");
  return readReply();
}

Reply NativeClient::command(std::string_view line) { return command(line, {}); }

Reply NativeClient::command(std::string_view line, std::string_view data) {
  // A line feed would make the server read two commands and answer twice.
  if (line.find('\n') != std::string_view::npos) {
    // Thrown before anything is sent, so the connection stays in step and can take another
    // command.
    throw Exception("command contains a line feed");
  }
  // The line and its feed are joined so that they go out in one send; with TCP_NODELAY two sends
  // could leave as two packets.
  std::string text(line);
  text += '\n';
  sendBytes(text);
  sendBytes(data);
  return readReply();
}

void NativeClient::sendBytes(std::string_view data) {
  if (!channel_.isOpen()) throw Exception("not connected");
  while (!data.empty()) {
    // Without a time-out a plain send may block; with one, a server that takes nothing for
    // that long is given up.
    ssize_t n = channel_.write(data.data(), data.size(), timeoutSeconds_ > 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      awaitRoom();
      continue;
    }
    if (n <= 0) throw Exception::withReason(errno, "cannot send to server");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void NativeClient::awaitRoom() {
  int64_t until = deadline(!(untimed_ && untimed_()));
  for (;;) {
    const short events = wait(POLLOUT | POLLIN, until);
    if ((events & POLLIN) == 0) return;  // room, or a failure the send reports
    // The server speaks while it takes no more bytes: an upload that pauses says so. Its
    // lines are handed on now, and each one is an answer: the time-out starts again (or
    // holds no more, while the lines say the wait is untimed).
    readSome();
    takeEarlyLines();
    until = deadline(!(untimed_ && untimed_()));
  }
}

void NativeClient::readSome() {
  char buf[16384];
  ssize_t n;
  do {
    n = channel_.read(buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // Over TLS, what came may have been no data yet (a part of a record, a session ticket).
  if (n < 0 && errno == EAGAIN) return;
  if (n <= 0) throw Exception(ErrorKind::ConnectionClosed, "connection closed by server");
  input_.append(buf, static_cast<size_t>(n));
}

void NativeClient::takeEarlyLines() {
  for (;;) {
    const size_t end = input_.find('\n');
    if (end == std::string::npos || end > kMaxLine) return;  // `readLine` judges it later
    std::string line = input_.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string kind = line.substr(0, line.find(' '));
    if (kind == "OK" || kind == "ERR") return;  // the reply's end stays for `readReply`
    input_.erase(0, end + 1);
    scanned_ = 0;
    earlyBytes_ += line.size() + 1;
    if (earlyBytes_ > kMaxReply) {
      fail("the server sent a reply longer than " + std::to_string(kMaxReply) + " bytes");
    }
    if (lineHandler_) lineHandler_(line);
    early_.push_back(std::move(line));
  }
}

std::string NativeClient::readLine() {
  const int64_t until = deadline(!(untimed_ && untimed_()));
  for (;;) {
    size_t end = input_.find('\n', scanned_);
    if (end != std::string::npos && end <= kMaxLine) {
      std::string line = input_.substr(0, end);
      input_.erase(0, end + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned_ = input_.size();
    if (end != std::string::npos || input_.size() > kMaxLine) {
      fail("the server sent a line longer than " + std::to_string(kMaxLine) + " bytes");
    }
    if (!channel_.isOpen()) throw Exception("not connected");
    wait(POLLIN, until);
    readSome();
  }
}

short NativeClient::wait(short events, int64_t deadlineMs) {
  // Decrypted bytes that wait in the TLS layer are no longer in the socket for poll to see.
  if ((events & POLLIN) != 0 && channel_.buffered()) return POLLIN;
  for (;;) {
    int step = waitHook_ ? waitIntervalMs_ : -1;
    if (deadlineMs >= 0) {
      const int64_t left = deadlineMs - nowMs();
      if (left <= 0) {
        fail("no answer from " + host_ + ":" + std::to_string(port_) + " within " +
             std::to_string(timeoutSeconds_) + " s");
      }
      if (step < 0 || left < step) step = static_cast<int>(left);
    }
    pollfd pfd{channel_.fd(), events, 0};
    int rc = ::poll(&pfd, 1, step);
    if (rc > 0) return pfd.revents;
    if (rc < 0 && errno != EINTR) return events;  // the read or send reports the failure
    if (waitHook_) waitHook_();
    if (!channel_.isOpen()) throw Exception("not connected");
  }
}

Reply NativeClient::readReply() {
  Reply reply;
  // The lines that came while the command's bytes were still being sent belong to it.
  reply.lines = std::move(early_);
  early_.clear();
  size_t bytes = earlyBytes_;
  earlyBytes_ = 0;
  for (;;) {
    std::string line = readLine();
    size_t blank = line.find(' ');
    std::string kind = line.substr(0, blank);
    if (kind == "OK" || kind == "ERR") {
      reply.ok = kind == "OK";
      reply.text = blank == std::string::npos ? std::string() : line.substr(blank + 1);
      return reply;
    }
    bytes += line.size() + 1;
    if (bytes > kMaxReply) {
      fail("the server sent a reply longer than " + std::to_string(kMaxReply) + " bytes");
    }
    if (lineHandler_) lineHandler_(line);
    reply.lines.push_back(std::move(line));
  }
}
