#include "daemon/DaemonStatus.h"

#include "jobs/Drives.h"
#include "daemon/Daemon.h"
#include "server/Server.h"
#include "storage/Store.h"

namespace {

std::optional<DriveSnapshot> snapshotOf(const DriveStatusTable* table, int index) {
  if (table == nullptr || index < 0 || index >= DriveStatusTable::kSize) return std::nullopt;
  DriveStatus::Snapshot record = (*table)[index].snapshot();
  DriveSnapshot drive;
  drive.state = record.state;
  drive.percent = record.percent;
  drive.reservedUntil = record.reservedUntil;
  if (!record.ownerUser.empty() || !record.ownerPeer.empty()) {
    drive.owner = emptyString + record.ownerUser + "@" + record.ownerPeer;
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

int DaemonStatus::liveConnections() const { return Server::liveConnections.load(); }

std::optional<StoreSnapshot> DaemonStatus::store() const {
  Store* store = services_.context.store();
  if (store == nullptr) return std::nullopt;
  StoreSnapshot snapshot;
  snapshot.sessionsTotal = store->sessionsTotal();
  snapshot.activeCount = store->activeCount();
  snapshot.sizeInKBytes = store->sizeInKBytes();
  snapshot.maxSizeInKBytes = store->maxSizeInKBytes();
  return snapshot;
}

void DaemonStatus::initServer() {
  std::lock_guard<std::mutex> lock(initMutex_);
  Daemon::initServer(services_);
}
