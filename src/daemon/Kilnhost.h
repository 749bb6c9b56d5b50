// The thread of one connection: decides which protocol the peer speaks and serves it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Thread.h"
#include "daemon/Socket.h"

class ServerContext;
class Status;

/// Owns one accepted connection. A peer that speaks within `kDetectMilliseconds` goes to
/// the web server (which hands a "KILN" request to the command interpreter); a silent peer
/// gets the command interpreter, which greets first. Started with `Thread::start`, the
/// object deletes itself when the connection has ended.
class Kilnhost : public Thread {
 public:
  /// Silence for this long marks a native client.
  static constexpr int kDetectMilliseconds = 10000;

  /// Takes ownership of `socket`; the interpreter works with the services of `context`, the
  /// web server shows `status` (both outlive every connection). `live` counts the
  /// connection threads: the accept loop counted this one in, the destructor counts it out
  /// (and, the last one out, returns the memory the threads freed: `returnFreeMemory`).
  Kilnhost(std::unique_ptr<Socket> socket, ServerContext& context, Status& status,
           std::atomic<int32_t>& live);
  /// Closes the connection unless the command interpreter did; counts the thread out.
  ~Kilnhost() override;

  /// Protocol detection and service; exceptions are logged at level 1 and end only this
  /// connection. Ends with the debug record "threads" "terminated".
  void run() override;

  /// Runs the command interpreter on the socket's descriptor until the client leaves; it
  /// reads `pending` (what the client sent ahead and was read already) before the
  /// descriptor. The interpreter closes the descriptor, so the socket gives it up first.
  void runInterpreter(std::string pending = {});

  std::unique_ptr<Socket> socket;

 private:
  ServerContext& context_;
  Status& status_;
  std::atomic<int32_t>& live_;
};
