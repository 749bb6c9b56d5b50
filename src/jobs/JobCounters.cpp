/*
 * Adds up ended jobs and connections in relaxed atomics, so threads can count at once without
 * losing an addition, and copies the totals out on request.
 */
#include "jobs/JobCounters.h"

void JobCounters::jobEnded(Kind kind, bool ok, int64_t bytes, int64_t seconds) {
  const size_t k = static_cast<size_t>(kind);
  // A negative kind becomes a huge size_t, so this one test rejects both ends, and nothing of that
  // job is counted.
  if (k >= kKinds) return;
  (ok ? ok_ : failed_)[k].fetch_add(1, std::memory_order_relaxed);
  if (bytes > 0) bytesWritten_.fetch_add(bytes, std::memory_order_relaxed);
  if (seconds > 0) writingSeconds_.fetch_add(seconds, std::memory_order_relaxed);
}

void JobCounters::connectionEnded(int64_t bytes) {
  connectionsEnded_.fetch_add(1, std::memory_order_relaxed);
  if (bytes > 0) bytesReceived_.fetch_add(bytes, std::memory_order_relaxed);
}

JobCounters::Snapshot JobCounters::snapshot() const {
  Snapshot s;
  // A job ending during the copy can have its bytes included but not its result.
  for (size_t k = 0; k < kKinds; ++k) {
    s.ok[k] = ok_[k].load(std::memory_order_relaxed);
    s.failed[k] = failed_[k].load(std::memory_order_relaxed);
  }
  s.bytesWritten = bytesWritten_.load(std::memory_order_relaxed);
  s.writingSeconds = writingSeconds_.load(std::memory_order_relaxed);
  s.connectionsEnded = connectionsEnded_.load(std::memory_order_relaxed);
  s.bytesReceived = bytesReceived_.load(std::memory_order_relaxed);
  s.catalogueFailures = catalogueFailures_.load(std::memory_order_relaxed);
  return s;
}
