// The status page's view of the daemon: the drive tables, the connections and the store.
#pragma once

#include "web/StatusSource.h"

struct DaemonServices;

/// Reads the drives and the store of `services` and the interpreters' counters for the status
/// page. The drive records and the counters are read without their owners' locks (the
/// store's counters each under the store lock for the one value); the one-time set-up takes
/// the services' `initMutex`, so two pages reloading at once do not build the store twice.
class DaemonStatus : public StatusSource {
 public:
  /// `services` must outlive this object.
  explicit DaemonStatus(DaemonServices& services) : services_(services) {}

  std::optional<DriveSnapshot> writer(int index) const override;
  std::optional<DriveSnapshot> reader(int index) const override;
  int liveConnections() const override;
  std::optional<StoreSnapshot> store() const override;
  void initServer() override;

  // For the metrics and the status as JSON (the job counters of the statistics, the queues
  // of the drives, the interpreters' numbering).
  ActivitySnapshot activity() const override;

 private:
  DaemonServices& services_;
};
