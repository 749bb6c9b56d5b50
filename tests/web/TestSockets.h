// Connected descriptor pairs for feeding the parsers and reading what the responses wrote.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

/// Two connected local sockets, closed on destruction. `type` SOCK_SEQPACKET keeps the
/// boundaries of every send, so a test can see how a writer split its output.
class SocketPair {
 public:
  explicit SocketPair(int type = SOCK_STREAM) {
    int fds[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair failed";
      return;
    }
    near_ = fds[0];
    far_ = fds[1];
  }
  ~SocketPair() {
    closeFar();
    if (near_ >= 0) ::close(near_);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  /// The end the code under test uses.
  int near() const { return near_; }
  /// The end the test drives.
  int far() const { return far_; }

  /// Writes all of `data` to the far end.
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(far_, data.data(), data.size());
      ASSERT_GT(n, 0);
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  /// Ends the far end, so the near end reads end of input after the data sent.
  void closeFar() {
    if (far_ >= 0) ::close(far_);
    far_ = -1;
  }
  /// Everything readable at the far end until the near end is closed.
  std::string receiveAll() {
    std::string all;
    for (const std::string& p : receivePackets()) all += p;
    return all;
  }
  /// One string per read of the far end until the near end is closed; with SOCK_SEQPACKET
  /// that is one per send.
  std::vector<std::string> receivePackets() {
    if (near_ >= 0) ::close(near_);
    near_ = -1;
    std::vector<std::string> packets;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(far_, buf, sizeof buf);
      if (n <= 0) break;
      packets.emplace_back(buf, static_cast<size_t>(n));
    }
    return packets;
  }

 private:
  int near_ = -1;
  int far_ = -1;
};
