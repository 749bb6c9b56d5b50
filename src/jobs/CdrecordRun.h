// What every cdrecord run of a job shares: the gracetime rule and what a line of a write
// becomes for the client and the writer's status record.
#pragma once

#include <optional>

class Cdrecord;
class Config;
class DriveStatus;
class Job;

/// The common parts of the cdrecord runs of burning, copying and blanking; stateless.
class CdrecordRun {
 public:
  /// "gracetime=<n>" goes to cdrecord only when the configuration file (or the tool check)
  /// set it: the value then, else nothing.
  static std::optional<int> gracetime(const Config& config);
  /// One line of a writing cdrecord: sent as a CDRECORD line, then a capacity line as HINT
  /// "capacity ...", a progress line as HINT "Track 01: <written> of <total>" with the percent
  /// and fifo in `status`, and "Fixating..." as HINT "fixating" with the writer fixating.
  static void reportWriteLine(Job& job, Cdrecord& cdrecord, const char* line, DriveStatus& status);
};
