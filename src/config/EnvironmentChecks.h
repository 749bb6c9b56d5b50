// The checks a reload runs after its directory checks: program resolution, the permission
// walks of the configured user, the tool checks and device detection.
#pragma once

#include "core/String.h"

class Config;
class Log;

/// What the daemon installs through `Config::setEnvironmentChecks`.
class EnvironmentChecks {
 public:
  /// Flags of `resolveProgram`, combinable.
  enum ResolveFlags : int {
    /// Prefer the prepared copy in `homeDir`/bin; the program must be able to run as root.
    useCopy = 1,
    /// With the item "simulation" true, the program's "-dummy" variant.
    dummy = 2,
    /// The program must be able to run as root.
    rootCheck = 4,
  };

  /// Reads the values of `config` and stores there the resolved programs, the versions and
  /// the devices; the checks write to `log`. Neither is owned.
  EnvironmentChecks(Config& config, Log& log) : config_(config), log_(log) {}

  /// Every check, in order: program resolution, the permission walks for a user other than
  /// root, the tool checks, device detection, the writers' inquiries and raw devices, the
  /// audio tools.
  void run();
  /// Sets the active value of item `itemName` to the program to run: its configured name
  /// ("-dummy" appended with `dummy` during simulation), searched in PATH, replaced by the
  /// prepared copy with `useCopy` when that exists, then checked with `checkRootProgram` when
  /// `useCopy` or `rootCheck` ask for it. During simulation the programs are the virtual
  /// drive's or our own and need no root rights: only their existence is checked.
  /// Throws the check's Exception; the item keeps its previous value then.
  void resolveProgram(const String& itemName, int flags);
  /// Throws "Cannot find <path>." when the file does not exist, and "Cannot run <path> as
  /// root." with a hint when the configured user could not run it with root rights (it must
  /// be root's, set-user-id, and executable by `gid` or by others). Passes for user root.
  void checkRootProgram(const String& path) const;

 private:
  void checkPermissions() const;

  Config& config_;
  Log& log_;
};
