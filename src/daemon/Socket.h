// One accepted TCP connection with its buffered input.
#pragma once

#include <memory>

#include "core/String.h"
#include "core/SocketInputStream.h"

/// Owns an accepted descriptor and the SocketInputStream reading it. Destruction closes the
/// connection with a lingering close, unless the descriptor was handed over with `release`.
/// Belongs to one thread.
class Socket {
 public:
  /// Reading without data for this long ends the lingering close.
  static constexpr int kLingerSeconds = 10;

  /// Takes ownership of `fd`; `peerAddress` starts as "unknown". `lingerSeconds` other than
  /// the default only in tests.
  explicit Socket(int fd, int lingerSeconds = kLingerSeconds);
  /// Lingering close: drops the input stream, shuts down the sending direction, reads and
  /// discards what the peer still sends until it ends, a read fails or `lingerSeconds` pass
  /// without data, then closes. Nothing of this after `release`.
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  SocketInputStream& getInputStream() { return *input; }
  /// The connection's descriptor (still valid after `release`, until its new owner closes it).
  int getDescriptor() const { return fd; }
  /// The peer's dotted-decimal address once the system has told it, else "unknown".
  const String& getPeerAddress();
  /// The descriptor now belongs to someone else (the command interpreter, which closes it):
  /// destruction neither shuts down, drains nor closes it.
  void release() { released = true; }

  int fd;
  std::unique_ptr<SocketInputStream> input;
  String peerAddress = "unknown";
  bool released = false;
  int lingerSeconds;
};
