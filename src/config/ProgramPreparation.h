// What the daemon does as root at start-up on the configured user's directories.
#pragma once

#include <vector>

#include "config/Config.h"

/// The log files handed to the configured user and the set-user-id copies of the writing
/// programs. Runs before the log is open: each step returns its records.
class ProgramPreparation {
 public:
  /// Reads the values and the file's trust of `config` (not owned).
  explicit ProgramPreparation(const Config& config) : config_(config) {}

  /// Gives "connects" and "log" in `logDir` to `uid` and `gid`; errors are ignored. Called
  /// by `main` before it gives up root rights. The directory is the user's: a symbolic link,
  /// or anything but a plain file with one name, is left alone and named in the returned
  /// records. After a read as root of a file that not only root can change nothing is
  /// opened or given: a record says why, after those of what the file was not let decide.
  std::vector<PendingRecord> chownLogFiles() const;
  /// Makes the set-user-id copy of the program item `itemName` configures, found in PATH
  /// (its "-dummy" variant with `simulation`), in `homeDir`/bin: owner root, group `gid`, mode
  /// 04710, the directory 0755. Needs root; without root rights, or when the program is not found
  /// in PATH, nothing is done. Runs no shell. A step that fails removes the copy again, so that
  /// resolution uses the program in PATH, and is reported at level 1. Never throws for a missing or
  /// broken program. After a read as root of a file that not only root can change nothing in
  /// `homeDir` is made or removed and no program is looked for: a level-1 record says why.
  std::vector<PendingRecord> prepareProgram(const String& itemName, bool simulation) const;

 private:
  const Config& config_;
};
