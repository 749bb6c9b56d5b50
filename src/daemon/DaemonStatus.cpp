/*
 * Copies the live state of the drives, the store and the counters into plain snapshot values. The
 * queries on drives, store and statistics fetch the object from the shared context each time,
 * because set-up may publish it late; while the pointer is null the answer is empty or keeps its
 * defaults. Nothing is kept between calls, so two queries may describe different moments.
 */
#include "daemon/DaemonStatus.h"

#include <algorithm>

#include "jobs/Drives.h"
#include "daemon/Daemon.h"
#include "storage/Store.h"
// For the metrics and the status as JSON.
#include "config/Config.h"
#include "jobs/JobCounters.h"
#include "jobs/Statistics.h"

namespace {

// The bound is the table's size, not the configured number of drives: an index past the configured
// ones but inside the table still gives a record.
std::optional<DriveSnapshot> snapshotOf(const DriveStatusTable* table, int index) {
  if (table == nullptr || index < 0 || index >= DriveStatusTable::kSize) return std::nullopt;
  DriveStatus::Snapshot record = (*table)[index].snapshot();
  DriveSnapshot drive;
  drive.state = record.state;
  drive.percent = record.percent;
  drive.fifo = record.fifo;
  drive.reservedUntil = record.reservedUntil;
  // One part is enough: a record with only a peer gives "@peer". With both empty the owner keeps
  // its default.
  if (!record.ownerUser.empty() || !record.ownerPeer.empty()) {
    drive.owner = record.ownerUser.str() + "@" + record.ownerPeer.str();
  }
  return drive;
}

}  // namespace

std::optional<DriveSnapshot> DaemonStatus::writer(int index) const {
  Drives* drives = services_.context.drives();
  return snapshotOf(drives != nullptr ? &drives->writers : nullptr, index);
}

std::optional<DriveSnapshot> DaemonStatus::reader(int index) const {
  Drives* drives = services_.context.drives();
  return snapshotOf(drives != nullptr ? &drives->readers : nullptr, index);
}

int DaemonStatus::liveConnections() const {
  return services_.context.interpreters().live.load();
}

std::optional<StoreSnapshot> DaemonStatus::store() const {
  Store* store = services_.context.store();
  if (store == nullptr) return std::nullopt;
  // Four separate reads: the store may change between them, so the values need not belong to one
  // moment.
  StoreSnapshot snapshot;
  snapshot.sessionsTotal = store->sessionsTotal();
  snapshot.activeCount = store->activeCount();
  snapshot.sizeInKBytes = store->sizeInKBytes();
  snapshot.maxSizeInKBytes = store->maxSizeInKBytes();
  return snapshot;
}

void DaemonStatus::initServer() { Daemon::initServer(services_); }

// For the metrics and the status as JSON.

ActivitySnapshot DaemonStatus::activity() const {
  ActivitySnapshot activity;
  if (Statistics* statistics = services_.context.statistics()) {
    JobCounters::Snapshot counters = statistics->counters.snapshot();
    activity.jobsOk = counters.ok;
    activity.jobsFailed = counters.failed;
    activity.bytesWritten = counters.bytesWritten;
    activity.writingSeconds = counters.writingSeconds;
    activity.uploadBytes = counters.bytesReceived;
    activity.catalogueFailures = counters.catalogueFailures;
  }
  activity.connectionsTotal = services_.context.interpreters().made();
  if (Drives* drives = services_.context.drives()) {
    // A connection stays in its queue while it holds its drive: those waiting are the rest.
    auto waiting = [](const WaitQueue& queue, const DriveStatusTable& table, int count) {
      int holding = 0;
      for (int i = 0; i < count && i < DriveStatusTable::kSize; ++i) {
        if (table[i].state() != DriveState::Free) ++holding;
      }
      // Queue and states are read one after the other, so the difference can fall below zero: 5
      // queued with 2 drives held gives 3, 1 queued with 2 held gives 0.
      return std::max(0, queue.count() - holding);
    };
    activity.writerQueue = waiting(drives->writerQueue, drives->writers, services_.context.config().writerCount());
    activity.readerQueue = waiting(drives->readerQueue, drives->readers, services_.context.config().readerCount());
  }
  return activity;
}
