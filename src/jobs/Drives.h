// The drive services shared by every connection: the writer and reader status tables and
// the two waiting queues.
#pragma once

#include "core/Clock.h"
#include "jobs/DriveStatus.h"
#include "storage/WaitQueue.h"

/// Made once at start-up (the queues hold at most `maxOpenConnections` numbers) and alive
/// for the whole process. Every member is thread-safe on its own terms (see DriveStatus and
/// WaitQueue).
class Drives {
 public:
  /// Tables with every drive free and empty queues of `queueCapacity` entries, which log
  /// their waits to `log`; the drive code pauses on `clock`. Both must outlive this object.
  Drives(int queueCapacity, Clock& clock, Log& log);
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

  /// How the drive code pauses between attempts (the tray and becoming-ready retries).
  Clock& clock() const { return clock_; }

 private:
  Clock& clock_;
};
