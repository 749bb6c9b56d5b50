// Copying a CD from a reader to a writer: the burnCopy command and its two ways of copying.
#pragma once

#include <ctime>

#include "jobs/Reservation.h"

class Job;
class DriveStatus;

/// One burnCopy of a connection, made on the stack of its thread. It takes a reader and a
/// writer through the queues, asks for the master CD once and for a blank disc for every
/// copy, copies with cdrdao (reader and writer together, on the fly) when the configuration's
/// `cdrdao` is on, else with cdrecord reading the master's ISO 9660 image from the reader's
/// device file, verifies when asked, and records each copy in the statistics (kind "C").
/// Whatever happens, the drives end up free (a disc left in the writer after a failure is
/// ejected) and the connection out of both queues.
class Copy {
 public:
  explicit Copy(Job& job);
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;

  /// The whole command; returns when every copy is done (the caller replies OK "cdrecord
  /// success"). A failure of a copy's work is recorded in the statistics, then passes on.
  void burnCopy();
  /// One copy with cdrdao; its track table tells whether the master is a data CD (the copy
  /// flag that decides the verify). Fails with cdrdao's last error line, or "cdrdao failed",
  /// when cdrdao ends with a non-zero status.
  void run_cdrdaoCopy();
  /// One copy with cdrecord "-isosize" from the reader's device file. Fails "no disc in the
  /// reader" when cdrecord found no medium to read, else with cdrecord's error text, or
  /// "unknown cdrecord error".
  void run_cdrecordCopy();

 private:
  /// Copy number `copy` on the reserved writer, recorded in the statistics whatever its
  /// outcome. Unless the TOC is to be blanked, a disc that is not blank fails "disc for copy
  /// N is not blank" ("disc is not blank" for a single copy).
  void copyOnce(int copy);
  DriveStatus& startWrite(const char* logText);

  Job& job_;
  Reservation drives_;
};
