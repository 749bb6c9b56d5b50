// Both ends of one TCP connection over loopback, and whole writes and reads on them, for
// the tests of what is done with an accepted connection.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

struct TcpPair {
  TcpPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
  }
  ~TcpPair() {
    if (peer >= 0) ::close(peer);
  }
  TcpPair(const TcpPair&) = delete;
  TcpPair& operator=(const TcpPair&) = delete;

  int server = -1;  // handed to what is tested, which closes it
  int peer = -1;
};

inline void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// Reads until end of input; `error` gets errno of a failed read, else 0.
inline std::string readToEnd(int fd, int& error) {
  std::string all;
  char buf[65536];
  error = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

// The same, giving up when nothing arrives for `idleMs`: then `error` is ETIMEDOUT, so that
// a connection left open fails the test instead of holding it up.
inline std::string readToEnd(int fd, int& error, int idleMs) {
  std::string all;
  char buf[65536];
  error = 0;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    const int rc = ::poll(&ready, 1, idleMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) {
      error = ETIMEDOUT;
      return all;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}
