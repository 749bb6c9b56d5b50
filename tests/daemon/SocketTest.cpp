// The accepted connection's close: handed over, or lingering so that the peer reads the
// last reply; the listener's address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "core/Exception.h"
#include "core/Log.h"
#include "daemon/DaemonProcess.h"
#include "daemon/ServerSocket.h"
#include "daemon/Socket.h"
#include "support/TcpPair.h"

// A connection closed while unread request bytes wait would be reset, and the peer could
// lose the reply. The lingering close half-closes, drains the peer and closes only when the
// peer has gone.
TEST(SocketTest, LingeringCloseDeliversLastReplyDespiteUnreadInput) {
  TcpPair pair;
  writeAll(pair.peer, std::string(10000, 'r'));  // more than anyone will read
  const std::string reply(512 * 1024, 'x');
  std::atomic<bool> destroyed{false};
  std::thread server([&] {
    auto socket = std::make_unique<Socket>(pair.server);
    pollfd pfd{pair.server, POLLIN, 0};
    ::poll(&pfd, 1, 5000);  // the request bytes have arrived, unread
    writeAll(pair.server, reply);
    socket.reset();
    destroyed = true;
  });

  int error = 0;
  std::string received = readToEnd(pair.peer, error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(received.size(), reply.size());
  EXPECT_EQ(received, reply);
  // The server end waits for the peer: more bytes from it are taken and dropped.
  EXPECT_FALSE(destroyed.load());
  writeAll(pair.peer, "late bytes");
  ::close(pair.peer);
  pair.peer = -1;
  server.join();
  EXPECT_TRUE(destroyed.load());
}

// A peer that neither sends nor closes is given up after the linger time (1 s here).
TEST(SocketTest, LingeringCloseGivesUpOnSilentPeer) {
  TcpPair pair;
  std::thread server([&] { Socket socket(pair.server, 1); });
  server.join();
  int error = 0;
  EXPECT_EQ(readToEnd(pair.peer, error), "");
  EXPECT_EQ(error, 0);
}

// After `release` the descriptor belongs to someone else: destruction leaves it open and
// usable in both directions.
TEST(SocketTest, ReleasedDescriptorIsLeftAlone) {
  TcpPair pair;
  {
    Socket socket(pair.server);
    socket.release();
  }
  writeAll(pair.server, "still here\n");
  char buf[32];
  ASSERT_EQ(::read(pair.peer, buf, sizeof buf), 11);
  EXPECT_EQ(std::string(buf, 11), "still here\n");
  writeAll(pair.peer, "and back");
  ASSERT_EQ(::read(pair.server, buf, sizeof buf), 8);
  ::close(pair.server);
}

TEST(SocketTest, PeerAddressIsKnownForTcpOnly) {
  TcpPair pair;
  Socket tcp(pair.server, 0);
  EXPECT_EQ(tcp.getPeerAddress().str(), "127.0.0.1");

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  {
    Socket local(fds[0], 0);
    EXPECT_EQ(local.getPeerAddress().str(), "unknown");
  }
  ::close(fds[1]);
}

// A listener on one address is not reached through another address of the same machine
// (127.0.0.2 is loopback too); without an address it is.
TEST(ServerSocketTest, ListensOnTheGivenAddressOnly) {
  auto reaches = [](int port, const char* address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &to.sin_addr);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return connected;
  };
  Log log;
  const int port = DaemonProcess::freePort();
  {
    ServerSocket one(log, port, "127.0.0.1", 1, 0);
    EXPECT_TRUE(reaches(port, "127.0.0.1"));
    EXPECT_FALSE(reaches(port, "127.0.0.2"));
    ::close(one.getDescriptor());
  }
  {
    ServerSocket every(log, port, "", 1, 0);
    EXPECT_TRUE(reaches(port, "127.0.0.2"));
    ::close(every.getDescriptor());
  }
  EXPECT_THROW(ServerSocket(log, port, "localhost", 1, 0), Exception);
}
