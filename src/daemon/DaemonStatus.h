// The status page's view of the daemon: the drive tables, the connections and the store.
#pragma once

#include <mutex>

#include "web/StatusSource.h"

/// Reads `theDrives`, `Server::liveConnections` and `theStore` for the status page. The
/// drive records and the counters are read without their owners' locks (the store's
/// counters each under the store lock for the one value); the one-time set-up is run under
/// a lock of its own, so two pages reloading at once do not build the store twice.
class DaemonStatus : public StatusSource {
 public:
  std::optional<DriveSnapshot> writer(int index) const override;
  std::optional<DriveSnapshot> reader(int index) const override;
  int liveConnections() const override;
  std::optional<StoreSnapshot> store() const override;
  void initServer() override;

  // For the metrics and the status as JSON (the counters of `theStatistics`, the queues of
  // `theDrives`, the interpreters' numbering).
  ActivitySnapshot activity() const override;

 private:
  std::mutex initMutex_;
};
