// The settings of the whole virtual bus: the `settings` file of the state directory.
#pragma once

#include <string>

#include "StateDir.h"

namespace vdrive {

/// `autoload on|off`, `pace N` and `medium KIND`, one a line. Missing file or line: autoload
/// on, pace 1 (a drive as fast as the asked speed), medium CD-R.
struct Settings {
  bool autoload = true;
  /// Scales the time a write or blank takes: 1 real speed, 0 as fast as the bytes copy.
  double pace = 1.0;
  /// The kind autoload puts into an empty writer.
  std::string medium = "CD-R";

  /// Throws Failure naming the file when it is unreadable or malformed.
  static Settings load(const StateDir& dir);
  void save(const StateDir& dir) const;
  /// Sets `name` (autoload, pace, medium) from `value`; throws Failure on a bad name or value.
  void set(const std::string& name, const std::string& value);
};

}  // namespace vdrive
