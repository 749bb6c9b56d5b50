// The settings of the whole virtual bus: the `settings` file of the state directory.
#pragma once

#include <string>

#include "StateDir.h"

namespace vdrive {

/// `autoload on|off`, `pace N`, `medium KIND`, `burnfree on|off`, `buffer KB` and `fifo KB`,
/// one a line. Missing file or line: autoload on, pace 1 (a drive as fast as the asked speed),
/// medium CD-R, BURN-Free on, a drive buffer of 2048 KB and a fifo of 4096 KB.
struct Settings {
  bool autoload = true;
  /// Scales the time a write or blank takes: 1 real speed, 0 as fast as the bytes copy.
  double pace = 1.0;
  /// The kind autoload puts into an empty writer.
  std::string medium = "CD-R";
  /// An underrun with BURN-Free on costs a pause; with it off the write fails.
  bool burnfree = true;
  /// The drive's buffer ("Drive buf size") and the writing program's fifo ("FIFO size"), KB.
  int bufferKB = 2048;
  int fifoKB = 4096;

  /// Throws Failure naming the file when it is unreadable or malformed.
  static Settings load(const StateDir& dir);
  void save(const StateDir& dir) const;
  /// Sets `name` (autoload, pace, medium, burnfree, buffer, fifo) from `value`; throws Failure on a
  /// bad name or value.
  void set(const std::string& name, const std::string& value);
};

}  // namespace vdrive
