// What the daemon has done since it started, for the metrics: finished jobs by kind and
// result, bytes written to discs, seconds spent writing, connections and their uploads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "core/JobResult.h"

/// Counters bumped where a job's or a connection's end is recorded, read by any thread
/// without a lock: every value is an atomic of its own, so a reader may see one counter a
/// moment ahead of another but never a torn value.
class JobCounters {
 public:
  /// Kinds of job, in the order of `Snapshot::ok` and `Snapshot::failed`.
  using Kind = JobKind;
  static constexpr Kind kData = kDataJob;
  static constexpr Kind kAudio = kAudioJob;
  static constexpr Kind kCopy = kCopyJob;
  static constexpr Kind kBlank = kBlankJob;
  static constexpr Kind kDVD = kDVDJob;
  static constexpr int kKinds = kJobKinds;

  struct Snapshot {
    std::array<int64_t, kKinds> ok{};
    std::array<int64_t, kKinds> failed{};
    int64_t bytesWritten = 0;
    int64_t writingSeconds = 0;
    int64_t connectionsEnded = 0;
    int64_t bytesReceived = 0;
    int64_t catalogueFailures = 0;
  };

  /// A job of `kind` ended, with `ok` or failed, after writing `bytes` in `seconds`.
  void jobEnded(Kind kind, bool ok, int64_t bytes, int64_t seconds);
  /// A connection ended after receiving `bytes` of uploads.
  void connectionEnded(int64_t bytes);
  /// A disc written could not be put in the catalogue.
  void catalogueFailed() { catalogueFailures_.fetch_add(1, std::memory_order_relaxed); }
  Snapshot snapshot() const;

 private:
  std::array<std::atomic<int64_t>, kKinds> ok_{};
  std::array<std::atomic<int64_t>, kKinds> failed_{};
  std::atomic<int64_t> bytesWritten_{0};
  std::atomic<int64_t> writingSeconds_{0};
  std::atomic<int64_t> connectionsEnded_{0};
  std::atomic<int64_t> bytesReceived_{0};
  std::atomic<int64_t> catalogueFailures_{0};
};

/// Counts one job as failed when it leaves its scope before `succeeded` was called: for the
/// jobs that keep no statistics record of their own (blanking).
class JobOutcome {
 public:
  /// `counters` may be null: then nothing is counted.
  JobOutcome(JobCounters* counters, JobCounters::Kind kind) : counters_(counters), kind_(kind) {}
  JobOutcome(const JobOutcome&) = delete;
  JobOutcome& operator=(const JobOutcome&) = delete;
  ~JobOutcome() {
    if (counters_ != nullptr) counters_->jobEnded(kind_, false, 0, 0);
  }
  void succeeded() {
    if (counters_ != nullptr) counters_->jobEnded(kind_, true, 0, 0);
    counters_ = nullptr;
  }

 private:
  JobCounters* counters_;
  JobCounters::Kind kind_;
};
