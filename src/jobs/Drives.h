// The drive services shared by every connection: the writer and reader status tables and
// the two waiting queues.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "jobs/DriveStatus.h"
#include "storage/WaitQueue.h"

/// Made once at start-up (the queues hold at most `maxOpenConnections` numbers) and alive
/// for the whole process. Every member is thread-safe on its own terms (see DriveStatus and
/// WaitQueue).
class Drives {
 public:
  /// Tables with every drive free and empty queues of `queueCapacity` entries.
  explicit Drives(int queueCapacity);
  Drives(const Drives&) = delete;
  Drives& operator=(const Drives&) = delete;

  /// What each writer (by its number in the configuration's writer list) is doing.
  DriveStatusTable writers;
  /// What each reader is doing.
  DriveStatusTable readers;
  /// Connections that want a writer, in order of arrival.
  WaitQueue writerQueue;
  /// Connections that want a reader (a copy), in order of arrival.
  WaitQueue readerQueue;

  /// How the drive code pauses between attempts (the tray and becoming-ready retries):
  /// a plain sleep of that many seconds. Tests may replace it before use.
  std::function<void(int seconds)> sleep;
};

/// The drive services of the process; nullptr until start-up made them (they are not made
/// when the configuration is in error). Atomic for the same reason as `theStore`.
extern std::atomic<Drives*> theDrives;
