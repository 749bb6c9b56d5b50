#include "daemon/Socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/PeerAddress.h"

Socket::Socket(int fd, int lingerSeconds)
    : fd(fd),
      input(std::make_unique<SocketInputStream>(fd, SocketInputStream::kDefaultBufferSize)),
      lingerSeconds(lingerSeconds) {}

Socket::~Socket() {
  input.reset();
  if (released || fd < 0) return;
  ::shutdown(fd, SHUT_WR);
  // Let the peer read the last reply: a close with unread input would reset the connection
  // and could destroy data still on its way to the peer.
  char sink[4096];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    int rc = ::poll(&pfd, 1, lingerSeconds * 1000);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    ssize_t n = ::read(fd, sink, sizeof sink);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
}

const String& Socket::getPeerAddress() {
  std::string address;
  int port = 0;
  if (peerAddressOf(fd, address, port)) peerAddress = String(address);
  return peerAddress;
}
