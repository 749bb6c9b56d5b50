/*
 * Wraps a connected descriptor with a buffered input stream and ends the connection in order:
 * sending stops first, leftover input is drained, then the descriptor is closed. A released or
 * negative descriptor is left untouched.
 */
#include "server/Socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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
  // The time limit applies to each wait, not the whole loop: with lingerSeconds 2, every chunk
  // that arrives starts a new 2000 ms wait. Silence, end of stream or an error ends it.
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
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    char text[INET6_ADDRSTRLEN] = "";
    const void* raw = nullptr;
    if (address.ss_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr;
    } else if (address.ss_family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr;
    }
    // On failure or another address family, peerAddress keeps its previous value.
    if (raw != nullptr && ::inet_ntop(address.ss_family, raw, text, sizeof text) != nullptr) {
      peerAddress = text;
    }
  }
  return peerAddress;
}
