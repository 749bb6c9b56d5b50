// Detached, self-deleting threads.
#pragma once

/// Base of the server's threads. After a successful `start` the thread owns the object:
/// `run` executes on the new thread and then the object is deleted there.
class Thread {
 public:
  virtual ~Thread() = default;
  /// The thread body.
  virtual void run() {}
  /// Starts a detached thread; returns 0 or the system's error number (the object then
  /// still belongs to the caller).
  int start();
};
