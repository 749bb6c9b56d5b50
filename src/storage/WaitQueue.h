// A locked first-in first-out list of connection numbers: the session queue of the store,
// and the writer and reader queues.
#pragma once

#include <vector>

#include "core/Mutex.h"

class Log;
class QueueClient;

/// Connection numbers in order of arrival, at most `capacity` of them. Thread-safe: every
/// member takes the queue's own lock for the short time it reads or changes the list, and
/// never holds it while waiting.
class WaitQueue {
 public:
  /// An empty queue for at most `capacity` numbers; the waits are logged to `log` (not
  /// owned, outlives the queue).
  WaitQueue(int capacity, Log& log);
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  /// Appends `id`. Throws "too many users at the same time" when the queue is full; the
  /// queue is then unchanged.
  void enqueue(int id) EXCLUDES(lock_);
  /// Removes the first entry equal to `id`; the later entries move up by one. Nothing
  /// happens when `id` is not in the queue.
  void dequeue(int id) EXCLUDES(lock_);
  /// 0-based position of `id`, or the count when it is not in the queue.
  int position(int id) const EXCLUDES(lock_);
  /// Number of entries.
  int count() const EXCLUDES(lock_);
  /// Most entries the queue takes.
  int capacity() const { return capacity_; }

  /// Waits until the client's position is at most `allowed`, telling it "rank N" (its
  /// position minus `allowed`) each time the position improved, and waiting one second
  /// between looks through `QueueClient::waitForCancel`. Returns true when the client
  /// cancelled, false once the position is reached. The client's number must already be
  /// in the queue; the cancelling input is not consumed.
  bool waitForService(QueueClient& client, int allowed) EXCLUDES(lock_);

 private:
  const int capacity_;
  Log& log_;
  mutable Mutex lock_;
  std::vector<int> ids_ GUARDED_BY(lock_);  // size() is the count
};
