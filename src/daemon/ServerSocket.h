// The listening TCP socket of a port.
#pragma once

#include <memory>
#include <string>

class Log;
class Socket;

/// Listens on one TCP port, on all local addresses or on one. The descriptor lives as long as the
/// process (destruction leaves it open); it is close-on-exec, so no child inherits it.
class ServerSocket {
 public:
  /// Bind attempts before giving up, and the pause after each failed one.
  static constexpr int kBindAttempts = 600;
  static constexpr int kBindIntervalMs = 1000;

  /// Creates the socket (address reuse on, logged at level 1 to `log`), binds it to the low
  /// 16 bits of `port` on the IPv4 `address` (empty: all local addresses), retrying `bindAttempts`
  /// times with `bindIntervalMs` between attempts while the port is held elsewhere, and listens
  /// with a backlog of SOMAXCONN. Throws "socket() failed", "cannot bind socket to port <port>" or
  /// "listen() failed".
  ServerSocket(Log& log, int port, const std::string& address = "",
               int bindAttempts = kBindAttempts, int bindIntervalMs = kBindIntervalMs);
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  /// Waits for the next connection and returns the Socket that owns it. Interrupted waits
  /// are resumed. A `timeoutMs` of 0 or more ends the wait after that long without a
  /// connection: then nullptr. Throws "accept() failed on port <port>".
  std::unique_ptr<Socket> accept(int timeoutMs = -1);

  int getPort() const { return port; }
  int getDescriptor() const { return fd; }

  int port;
  int fd = -1;
};
