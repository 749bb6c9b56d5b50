// The media an interpreter writes besides CDs, and how it blanks: the point where the DVD+RW
// interpreter (DVDplusRW) differs from the plain one.
#pragma once

#include "core/String.h"

class BurnClient;
class Config;

/// The plain interpreter's forms: CDs only, blanked with cdrecord. `DVDplusRWSupport`
/// (DVDplusRW.h) adds DVD+RW and DVD+R. Stateless; the jobs group (`JobCommands`) runs the
/// operations for its connection, the options group asks `checkDVDWriter`.
class MediaSupport {
 public:
  virtual ~MediaSupport() = default;

  /// Throws when the connection's writer cannot write DVD+RW or DVD+R media: "not
  /// supported" here.
  virtual void checkDVDWriter(const Config& config) const;
  /// Blanks the disc in the connection's writer with cdrecord (blank type "all", "fast",
  /// "session" or "help"). Throws on failure.
  virtual void blank(BurnClient& client, const String& type) const;
  /// Writes the open session to a DVD+RW: "not supported yet" here.
  virtual void writeDVD(BurnClient& client) const;
};
