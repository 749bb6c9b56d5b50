// The status record of each drive and the tables of writers and readers.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>

#include "core/DriveState.h"
#include "core/Mutex.h"
#include "core/String.h"

/// What one drive is doing, for the status page. Written by the connection that holds the
/// drive, read by the status page without taking any lock of that connection: the numbers
/// are atomics and the owner is copied under a small lock of its own, so a reader may see a
/// slightly stale value but never a torn one. `snapshot` reads everything at once.
class DriveStatus {
 public:
  /// All values of a record, copied one by one.
  struct Snapshot {
    int32_t fifo = 100;
    DriveState state = DriveState::Free;
    int32_t percent = 0;
    time_t reservedUntil = 0;
    /// The owning connection's client user name and peer name ("" when never reserved).
    String ownerUser;
    String ownerPeer;
  };

  /// Fifo fill in percent while writing; 100 at start.
  int32_t fifo() const { return fifo_.load(std::memory_order_relaxed); }
  void setFifo(int32_t percent) { fifo_.store(percent, std::memory_order_relaxed); }
  /// What the drive is doing.
  DriveState state() const { return state_.load(std::memory_order_relaxed); }
  void setState(DriveState state) { state_.store(state, std::memory_order_relaxed); }
  /// Progress of the current step, 0 to 100.
  int32_t percent() const { return percent_.load(std::memory_order_relaxed); }
  void setPercent(int32_t percent) { percent_.store(percent, std::memory_order_relaxed); }
  /// When a reservation that waits for a disc runs out (seconds since the epoch).
  time_t reservedUntil() const { return reservedUntil_.load(std::memory_order_relaxed); }
  void setReservedUntil(time_t when) { reservedUntil_.store(when, std::memory_order_relaxed); }
  /// Records who reserved the drive: the connection's holder name (`JobRequest::holderName`)
  /// and peer name.
  void setOwner(const String& holderName, const String& peerName) EXCLUDES(ownerLock_);

  /// A copy of every value.
  Snapshot snapshot() const EXCLUDES(ownerLock_);

 private:
  std::atomic<int32_t> fifo_{100};
  std::atomic<DriveState> state_{DriveState::Free};
  std::atomic<int32_t> percent_{0};
  std::atomic<time_t> reservedUntil_{0};
  mutable Mutex ownerLock_;
  String ownerUser_ GUARDED_BY(ownerLock_);
  String ownerPeer_ GUARDED_BY(ownerLock_);
};

/// Who takes a drive and until when it stays reserved without a disc.
struct DriveTaker {
  String holder;
  String peer;
  time_t reservedUntil = 0;
};

/// The status records of the writers or of the readers: 10 entries, of which the first
/// `writerCount` (or `readerCount`) are used. The table's own lock is held only while a
/// free drive is looked for and taken.
class DriveStatusTable {
 public:
  static constexpr int kSize = 10;

  /// Entry `index`, 0 to 9.
  DriveStatus& operator[](int index) { return entries_.at(static_cast<size_t>(index)); }
  const DriveStatus& operator[](int index) const { return entries_.at(static_cast<size_t>(index)); }

  /// Under the table lock, takes the lowest-numbered of the first `count` drives whose
  /// state is free: records `taker` as its owner and its reservation time, then sets it to
  /// reserved (so the status page never shows it reserved with an earlier owner or none)
  /// and returns its number; -1 when all are busy.
  int takeFree(int count, const DriveTaker& taker = DriveTaker()) EXCLUDES(lock_);
  /// True while any of the first `count` drives is writing with its fifo filled less than
  /// `percent` (the store then holds back its own disk writes).
  bool writingWithFifoBelow(int count, int percent) const;
  /// The fill below which a writer's fifo is in danger, in percent; only then do uploads
  /// and deletions wait for it. A stream that keeps up keeps the fifo at 100. Four burns at
  /// 52x on one core beside eight uploads of 256 MB, the status page under load and idle
  /// connections, with no pause at all, took it down to 86% and never reached the drive's
  /// own buffer, which drains only once the fifo is empty (burn_under_load.py): a fifo
  /// that falls below half has met more than that load, and still holds half its reserve.
  static constexpr int kFifoAtRisk = 50;

 private:
  // Makes looking for a free drive and taking it one step; the entries themselves are
  // atomics and their owner has its own lock, so they are read without this one.
  Mutex lock_;
  std::array<DriveStatus, kSize> entries_;
};
