// The bridge between a browser's WebSocket and the interpreter's end of a socket pair, on a
// loopback connection: the browser is read only as fast as the interpreter takes its bytes,
// and what it sent arrives whole and in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/Log.h"
#include "daemon/WebSocketBridge.h"
#include "support/TcpPair.h"

namespace {

// A masked client frame of `opcode` with `payload`.
std::string clientFrame(uint8_t opcode, const std::string& payload) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  const uint64_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(0x80 | n);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  const char mask[4] = {'\x11', '\x22', '\x44', '\x7f'};
  out.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
  return out;
}

TEST(WebSocketBridgeTest, TheBrowserIsReadOnlyAsFastAsTheInterpreterTakes) {
  TcpPair tcp;
  // Small socket buffers, so that what the kernel holds cannot hide what the bridge holds.
  const int small = 64 * 1024;
  ASSERT_EQ(::setsockopt(tcp.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(tcp.peer, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Log log;
  std::thread bridge([&] { WebSocketBridge(tcp.server, pair[1], "", log).run(); });

  // 16 MiB of data in frames of 1 MiB, each byte telling its place.
  std::string data(16 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i ^ (i >> 11)) & 0xFF);
  const std::string line = "putFile f " + std::to_string(data.size()) + " 644 0\n";
  std::string wire = clientFrame(0x1, line);
  for (size_t at = 0; at < data.size(); at += 1 << 20)
    wire += clientFrame(0x2, data.substr(at, 1 << 20));

  // While the interpreter reads nothing, the browser's sends stop long before the end.
  size_t sent = 0;
  for (;;) {
    const ssize_t n =
        ::send(tcp.peer, wire.data() + sent, wire.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      if (sent == wire.size()) break;
      continue;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    pollfd p{tcp.peer, POLLOUT, 0};
    if (::poll(&p, 1, 500) == 0) break;
  }
  EXPECT_LT(sent, wire.size() / 4) << "the bridge read ahead of the interpreter";

  // Once the interpreter reads, the rest goes, and every byte arrives in its place.
  std::string received;
  std::thread interpreter([&] {
    char block[65536];
    const size_t expected = line.size() + data.size();
    while (received.size() < expected) {
      const ssize_t n = ::read(pair[0], block, sizeof block);
      if (n <= 0) break;
      received.append(block, static_cast<size_t>(n));
    }
  });
  while (sent < wire.size()) {
    const ssize_t n = ::send(tcp.peer, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  interpreter.join();
  ASSERT_EQ(received.size(), line.size() + data.size());
  EXPECT_EQ(received.substr(0, line.size()), line);
  EXPECT_TRUE(received.compare(line.size(), std::string::npos, data) == 0);

  // The interpreter's line goes out as a text frame; its end closes with 1000.
  const std::string reply = "OK file stored\n";
  ASSERT_EQ(::write(pair[0], reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  ::close(pair[0]);
  const std::string expected("\x81\x0eOK file stored\x88\x02\x03\xe8", 20);
  std::string frames;
  while (frames.size() < expected.size()) {
    pollfd p{tcp.peer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "nothing more after " << frames.size() << " bytes";
    char block[64];
    const ssize_t n = ::recv(tcp.peer, block, sizeof block, 0);
    ASSERT_GT(n, 0);
    frames.append(block, static_cast<size_t>(n));
  }
  EXPECT_EQ(frames, expected);
  // The browser answers the close; then the bridge ends the connection.
  writeAll(tcp.peer, clientFrame(0x8, std::string("\x03\xe8", 2)));
  int error = 0;
  EXPECT_EQ(readToEnd(tcp.peer, error, 10000), "");
  EXPECT_EQ(error, 0);
  ::close(tcp.peer);
  tcp.peer = -1;
  bridge.join();
}

}  // namespace
