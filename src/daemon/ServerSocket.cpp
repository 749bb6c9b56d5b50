#include "daemon/ServerSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Exception.h"
#include "core/Log.h"
#include "daemon/Socket.h"

namespace {

void sleepMilliseconds(int ms) {
  timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

ServerSocket::ServerSocket(Log& log, int port, const std::string& listenAddress, int bindAttempts,
                           int bindIntervalMs)
    : port(port) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Exception("socket() failed");

  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0) {
    log.log(1, "SO_REUSEADDR activated");
  } else {
    int e = errno;
    log.log(1, emptyString + "set SO_REUSEADDR: errno = " + e + " <" + std::strerror(e) + ">");
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!listenAddress.empty() &&
      ::inet_pton(AF_INET, listenAddress.c_str(), &address.sin_addr) != 1) {
    ::close(fd);
    fd = -1;
    throw Exception("cannot listen on %s: not an IPv4 address", listenAddress.c_str());
  }
  address.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  int attempt = 0;
  while (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (++attempt >= bindAttempts) {
      ::close(fd);
      fd = -1;
      throw Exception("cannot bind socket to port %d", port);
    }
    sleepMilliseconds(bindIntervalMs);
  }

  // The queue of connections not yet accepted holds as many as the system allows: with a
  // short one, a class of clients connecting at once or a page full of browsers loses
  // connections and waits seconds for the retry.
  if (::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    fd = -1;
    throw Exception("listen() failed");
  }
}

std::unique_ptr<Socket> ServerSocket::accept(int timeoutMs) {
  int connection;
  do {
    // The wait is a poll, not a blocking accept: a signal handler runs at once during a
    // poll everywhere, also under ThreadSanitizer, which holds back signals that arrive in a
    // blocking accept until it returns (SIGTERM would wait for the next client).
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, timeoutMs);
    if (polled < 0) {
      connection = -1;
      continue;
    }
    if (polled == 0) return nullptr;
    connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (connection < 0 && errno == EINTR);
  if (connection < 0) throw Exception("accept() failed on port %d", port);
  return std::make_unique<Socket>(connection);
}
