#include "client/NativeClient.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Exception.h"

NativeClient::~NativeClient() { close(); }

void NativeClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  input_.clear();
}

Reply NativeClient::connect(const std::string& host, int port) {
  close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses) != 0) {
    throw Exception("cannot connect to %s:%d", host.c_str(), port);
  }
  // A name may stand for several addresses (IPv6 and IPv4 for "localhost"); the server
  // listens on one of them.
  for (addrinfo* a = addresses; a != nullptr && fd_ < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc;
    do {
      rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      fd_ = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(addresses);
  if (fd_ < 0) throw Exception("cannot connect to %s:%d", host.c_str(), port);
  // Each command waits for its reply: a short line must not sit in the send buffer waiting
  // for the acknowledgement of the previous one.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // In one piece: the server drops whatever follows the method word in its first read.
  sendBytes("KILN\n");
  return readReply();
}

Reply NativeClient::command(std::string_view line) { return command(line, {}); }

Reply NativeClient::command(std::string_view line, std::string_view data) {
  // A line feed would make the server read two commands and answer twice.
  if (line.find('\n') != std::string_view::npos) {
    throw Exception("command contains a line feed");
  }
  std::string text(line);
  text += '\n';
  sendBytes(text);
  sendBytes(data);
  return readReply();
}

void NativeClient::sendBytes(std::string_view data) {
  if (fd_ < 0) throw Exception("not connected");
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Exception("cannot send to server: %s", std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string NativeClient::readLine() {
  for (;;) {
    size_t end = input_.find('\n');
    if (end != std::string::npos) {
      std::string line = input_.substr(0, end);
      input_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (fd_ < 0) throw Exception("not connected");
    if (timeoutSeconds_ > 0) {
      pollfd pfd{fd_, POLLIN, 0};
      int rc;
      do {
        rc = ::poll(&pfd, 1, timeoutSeconds_ * 1000);
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) throw Exception("timeout");
    }
    char buf[4096];
    ssize_t n;
    do {
      n = ::read(fd_, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) throw Exception("connection closed by server");
    input_.append(buf, static_cast<size_t>(n));
  }
}

Reply NativeClient::readReply() {
  Reply reply;
  for (;;) {
    std::string line = readLine();
    size_t blank = line.find(' ');
    std::string kind = line.substr(0, blank);
    if (kind == "OK" || kind == "ERR") {
      reply.ok = kind == "OK";
      reply.text = blank == std::string::npos ? std::string() : line.substr(blank + 1);
      return reply;
    }
    if (lineHandler_) lineHandler_(line);
    reply.lines.push_back(std::move(line));
  }
}
