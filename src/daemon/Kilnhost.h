// The thread of one connection: decides which protocol the peer speaks and serves it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "core/Mutex.h"
#include "core/Thread.h"
#include "daemon/Socket.h"

class ServerContext;
class Status;
class TlsConnection;

/// Connection threads that have ended their connection wait here a moment for the next one,
/// so that a stream of short connections (a browser's or a monitor's requests, each on its
/// own connection) is served by the threads already there instead of starting and ending a
/// thread each. Made once by the accept loop and alive as long as the process.
class IdleConnectionThreads {
 public:
  /// A thread that gets no connection within this time ends.
  static constexpr int kIdleMilliseconds = 100;

  /// Gives `socket` to a waiting thread and returns true; false (and `socket` untouched)
  /// when no thread waits.
  bool handOver(std::unique_ptr<Socket>& socket) EXCLUDES(mutex_);
  /// Waits up to kIdleMilliseconds for a connection handed over; nullptr when none came.
  std::unique_ptr<Socket> next() EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  ConditionVariable handed_;
  // Threads in next(); never fewer than the sockets handed to them and not taken yet.
  size_t waiting_ GUARDED_BY(mutex_) = 0;
  std::deque<std::unique_ptr<Socket>> sockets_ GUARDED_BY(mutex_);
};

/// Owns one accepted connection at a time. A peer that speaks within `kDetectMilliseconds`
/// goes to the web server (which hands a "KILN" request to the command interpreter); a silent
/// peer gets the command interpreter, which greets first. A connection whose first byte starts a TLS
/// handshake is told apart the same way once the handshake is done, on its plain side (and
/// refused in the log when the daemon has no certificate). Started with `Thread::start`; when
/// a connection has ended the thread takes the next one from the idle threads' hand-over,
/// and once none comes the object deletes itself.
class Kilnhost : public Thread {
 public:
  /// Silence for this long marks a native client.
  static constexpr int kDetectMilliseconds = 10000;

  /// Takes ownership of `socket`; the interpreter works with the services of `context`, the
  /// web server shows `status` (all three outlive every connection), the next connections
  /// come from `idle`. `live` counts the connections being served: the accept loop counted
  /// each in, the end of each counts it out (and, the last one out, returns the memory the
  /// threads freed: `returnFreeMemory`).
  Kilnhost(std::unique_ptr<Socket> socket, ServerContext& context, Status& status,
           std::atomic<int32_t>& live, IdleConnectionThreads& idle);
  /// Closes a connection still held (of a thread that did not start) and counts it out.
  ~Kilnhost() override;

  /// Serves the connection, then the next ones handed over, until none comes.
  void run() override;
  /// Protocol detection and service of the current connection; exceptions are logged at
  /// level 1 and end only this connection. A peer that closes before its first byte gets
  /// only the debug record "threads" "<peer> closed before sending anything". Ends with the
  /// debug record "threads" "terminated".
  void serve();
  /// The web server on the current connection, which has sent its first bytes.
  void serveWeb();

  /// Runs the command interpreter on the socket's descriptor until the client leaves; it
  /// reads `pending` (what the client sent ahead and was read already) before the
  /// descriptor. The interpreter closes the descriptor, so the socket gives it up first.
  void runInterpreter(std::string pending = {});
  /// Serves the browser client's WebSocket, whose handshake was answered: the command
  /// interpreter runs on one end of a socket pair, seeing the browser's address as its peer,
  /// and a `WebSocketBridge` pumps between the other end and the browser until both have
  /// ended. `pending` is what the browser sent after its handshake and was read already.
  void runWebSocket(std::string pending);

  std::unique_ptr<Socket> socket;

 private:
  /// A connection that opened with a TLS handshake record: the handshake, then `socket`
  /// becomes its plain side. False when the handshake failed (and the connection is closed).
  bool startTls();

  /// Closes the current connection (unless the interpreter did) and counts it out.
  void endConnection();

  ServerContext& context_;
  Status& status_;
  std::atomic<int32_t>& live_;
  IdleConnectionThreads& idle_;
  // The TLS of the current connection, while it has one.
  std::unique_ptr<TlsConnection> tls_;
  int tlsPeerPort_ = -1;
};
