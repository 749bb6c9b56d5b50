// The drive services shared by every connection: the writer and reader status tables and
// the two waiting queues.
#pragma once

#include <chrono>
#include <functional>

#include "media/DriveStatus.h"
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

  DriveStatusTable writers;
  DriveStatusTable readers;
  WaitQueue writerQueue;
  WaitQueue readerQueue;

  /// How the drive code pauses between attempts (the tray and becoming-ready retries):
  /// a plain sleep of that many seconds. Tests may replace it before use.
  std::function<void(int seconds)> sleep;
};

/// The drive services of the process; nullptr until start-up made them (they are not made
/// when the configuration is in error).
extern Drives* theDrives;
