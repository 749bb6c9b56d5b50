// The thread of one connection: decides which protocol the peer speaks and serves it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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
  /// connection threads: the accept loop counted this one in, the destructor counts it out.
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

/// The connections that come in while the connection threads are at their limit: one
/// thread answers them in turn with the interpreter's greeting for too many users (the text
/// a native client gets when the interpreters are at their maximum) and closes them, so that
/// a burst costs no thread and no memory per connection. Beyond `kQueueLength` waiting ones a
/// connection is closed at once. Made once by the accept loop and alive as long as the process.
class RefusalPool : public Thread {
 public:
  /// Connections waiting for their refusal, at most.
  static constexpr size_t kQueueLength = 64;
  /// After the refusal, what the peer still sends is read and dropped until it ends its side
  /// or sends nothing for this long.
  static constexpr int kLingerMilliseconds = 200;

  explicit RefusalPool(ServerContext& context) : context_(context) {}

  /// Starts the pool's thread; 0 or the system's error number (then every connection handed
  /// over is closed at once).
  int begin();
  /// Takes the accepted descriptor `fd`: queued for its refusal, or closed at once when the
  /// queue is full or the thread did not start.
  void refuse(int fd);

  /// Answers the queued connections, one after the other, for ever.
  void run() override;

 private:
  ServerContext& context_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<int> waiting_;  // guarded by mutex_
  bool started_ = false;     // guarded by mutex_
};
