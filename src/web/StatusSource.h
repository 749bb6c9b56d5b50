// What the status page needs to know of the daemon above it: the drives, the connections
// and the store. The daemon implements it; the web interface sees nothing else of it.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "core/DriveState.h"
#include "core/JobResult.h"
#include "core/String.h"

/// A copy of one drive's status record, taken without the drive table's lock.
struct DriveSnapshot {
  /// What the drive is doing; a value outside the named states shows as no state.
  DriveState state = DriveState::Free;
  /// 0 to 100.
  int percent = 0;
  /// Fill of a writer's fifo while it writes, 0 to 100.
  int fifo = 100;
  /// When a reservation that waits for a disc runs out (seconds since the epoch).
  time_t reservedUntil = 0;
  /// The holder as "clientUserName@peerName", empty when none. Comes from the client: the
  /// page escapes it. A plain string: a record is copied for every status page.
  std::string owner;
};

/// The spool store's counters.
struct StoreSnapshot {
  int sessionsTotal = 0;
  int activeCount = 0;
  int sizeInKBytes = 0;
  int maxSizeInKBytes = 0;
};

/// What the daemon did since it started, and who waits: for the metrics and the status as
/// JSON.
struct ActivitySnapshot {
  /// Kinds of job (JobKind), in the order of `jobsOk` and `jobsFailed`.
  static constexpr int kKinds = kJobKinds;
  std::array<int64_t, kKinds> jobsOk{};
  std::array<int64_t, kKinds> jobsFailed{};
  int64_t bytesWritten = 0;
  int64_t writingSeconds = 0;
  /// Command interpreters made since start (the open ones included).
  int64_t connectionsTotal = 0;
  /// Bytes the clients announced for their uploads, over the connections that ended.
  int64_t uploadBytes = 0;
  /// Discs written that could not be put in the catalogue.
  int64_t catalogueFailures = 0;
  /// Connections waiting for a writer, for a reader.
  int writerQueue = 0;
  int readerQueue = 0;
};

/// The live facts of the status page. Called from any connection thread; each call returns
/// a snapshot that may be slightly out of date, never blocks for long.
class StatusSource {
 public:
  virtual ~StatusSource() = default;
  /// The record of writer `index` (0-based, below the configured writer count), or none
  /// when the daemon keeps no drive records.
  virtual std::optional<DriveSnapshot> writer(int index) const = 0;
  /// The record of reader `index`, or none.
  virtual std::optional<DriveSnapshot> reader(int index) const = 0;
  /// Command interpreters in existence.
  virtual int liveConnections() const = 0;
  /// The store's counters, none while there is no store.
  virtual std::optional<StoreSnapshot> store() const = 0;
  /// The command interpreter's one-time set-up (creates the store and the accounts), run
  /// when a reload finds the configuration sound again.
  virtual void initServer() = 0;
  /// Counters and queues; all 0 unless the daemon keeps them.
  virtual ActivitySnapshot activity() const { return ActivitySnapshot(); }
};
