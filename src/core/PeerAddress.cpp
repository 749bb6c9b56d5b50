/*
 * Asks the kernel for a socket's peer and renders it as text, choosing the form by address family.
 */
#include "core/PeerAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

bool peerAddressOf(int fd, std::string& address, int& port) {
  // sockaddr_storage is large and aligned enough for either family, so the casts below can follow
  // ss_family.
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  char text[INET6_ADDRSTRLEN] = "";
  const char* shown = nullptr;
  int peerPort = -1;
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    shown = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    peerPort = ntohs(in->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    // A mapped address carries its IPv4 form in bytes 12 to 15.
    shown = IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)
                ? ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text)
                : ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    peerPort = ntohs(in6->sin6_port);
  }
  if (shown == nullptr || text[0] == '\0') return false;
  // The outputs are assigned only after every check has passed.
  address = text;
  port = peerPort;
  return true;
}
