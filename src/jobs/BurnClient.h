// The connection as burning a session sees it: the job view grown by the statistics marks
// and the steps that other parts of the interpreter provide.
#pragma once

#include "core/String.h"
#include "jobs/JobClient.h"

/// What burnSession needs of its connection beyond `JobClient`. The jobs group (`JobCommands`)
/// implements it; a recording fake stands in for it in tests.
class BurnClient : public JobClient {
 public:
  /// Marks the start of a write run (each cdrecord run; the statistics show how long the
  /// last one took).
  virtual void markWriteStart() = 0;
  /// Appends the job's lines to the statistics files: "sessions" with `kind` ("S" for a
  /// file tree, "I" for image or audio tracks, "C" for a copy) and `result` ("OK" or the
  /// failure's text), "CDinfos" from the medium record, the status row and the failure mail.
  virtual void logSession(const char* kind, const String& result) = 0;
  /// Writes the open session to the DVD+RW in the connection's writer. Throws on failure.
  virtual void writeDVD() = 0;
  /// Compares the written disc with the open session. Throws when they differ.
  virtual void verify() = 0;
};
