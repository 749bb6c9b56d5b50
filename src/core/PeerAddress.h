// The address of a connection's peer, as the log and the pages show it.
#pragma once

#include <string>

/// The dotted-decimal address and the port of the peer of the connected socket `fd` (an
/// IPv4-mapped IPv6 peer in its IPv4 form). False, with `address` and `port` untouched,
/// when the peer is not an Internet address or the system cannot tell.
bool peerAddressOf(int fd, std::string& address, int& port);
