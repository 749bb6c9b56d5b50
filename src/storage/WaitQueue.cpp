/*
 * Keeps connection numbers in arrival order and lets a client wait until it is near enough to the
 * front. Each list access locks briefly, and waitForService polls position() instead of being
 * woken, so entries can leave while it sleeps.
 */
#include "storage/WaitQueue.h"

#include "core/Exception.h"
#include "core/Hints.h"
#include "core/Log.h"
#include "storage/QueueClient.h"

WaitQueue::WaitQueue(int capacity, Log& log) : capacity_(capacity), log_(log) {}

void WaitQueue::enqueue(int id) {
  MutexLock hold(lock_);
  if (static_cast<int>(ids_.size()) >= capacity_) {
    throw Exception("too many users at the same time");
  }
  ids_.push_back(id);
}

void WaitQueue::dequeue(int id) {
  MutexLock hold(lock_);
  for (auto it = ids_.begin(); it != ids_.end(); ++it) {
    if (*it == id) {
      ids_.erase(it);
      return;
    }
  }
}

int WaitQueue::position(int id) const {
  MutexLock hold(lock_);
  const int n = static_cast<int>(ids_.size());
  for (int i = 0; i < n; ++i) {
    if (ids_[static_cast<size_t>(i)] == id) return i;
  }
  return n;
}

int WaitQueue::count() const {
  MutexLock hold(lock_);
  return static_cast<int>(ids_.size());
}

bool WaitQueue::waitForService(QueueClient& client, int allowed) {
  // The records of the wait keep the name the administrators know, "Server::waitForService".
  log_.log(2, emptyString + "Server::waitForService " + allowed);
  const int id = client.queueId();
  int pos = position(id);
  // One more than the real position, so the first pass always reports. With pos 3 and allowed 0
  // the client is told rank 3, then hears again only once pos drops to 2 or less.
  int lastReported = pos + 1;
  bool cancelled = false;
  while (pos > allowed) {
    if (pos < lastReported) {
      log_.log(3,
               emptyString + "Server::waitForService until " + (allowed + 1) + " now " + (pos + 1));
      client.tellClient(hints::rank(pos - allowed));
    }
    cancelled = client.waitForCancel(1);
    lastReported = pos;
    pos = position(id);
    // Tested after the position is refreshed and before the loop condition, so a cancel wins even
    // when the same look finds the place reached.
    if (cancelled) break;
  }
  if (cancelled) {
    log_.log(2, "Server::waitForService cancelled");
    return true;
  }
  log_.log(2, emptyString + "Server::waitForService " + pos + " <= " + allowed);
  return false;
}
