// The per-connection options of the next writing job, filled by the option commands.
#pragma once

#include <cstdint>
#include <optional>

#include "core/String.h"

/// What the client chose for the next job. One record per connection, owned by its
/// interpreter; not shared between threads. The protocol version the client announced is the
/// connection's, not a job's: `resetOptions` is told it.
class SessionOptions {
 public:
  /// Medium codes of `medium`.
  static constexpr int32_t kCD = 0;
  static constexpr int32_t kDVDplusRW = 2;
  static constexpr int32_t kDVDplusR = 3;

  /// No boot image and no volume id, everything else as after `resetOptions` with
  /// `defaultSpeed` for protocol 1.
  explicit SessionOptions(int32_t defaultSpeed);

  /// Sets every field to its start value except `volumeID`, which stays: the boot image is
  /// dropped, `closeCD`, `joliet` and `rockRidge` are on only for a client of `protocol` 1,
  /// `copies` is 1, `medium` is a CD, `speed` is `defaultSpeed` (the configuration's), and
  /// every other flag is off.
  void resetOptions(int32_t defaultSpeed, int32_t protocol);

  /// Blank the table of contents of a rewritable disc before writing.
  bool blankTOC = false;
  /// Boot image of the session, relative to the session directory.
  std::optional<String> bootImage;
  /// The job goes on without the client.
  bool burnOffline = false;
  /// Close (finalise) the disc after writing.
  bool closeCD = true;
  /// Number of copies to write.
  int32_t copies = 1;
  /// Disc-at-once mode.
  bool dao = false;
  /// Make a DVD-Video file system.
  bool dvdVideo = false;
  /// Format a DVD+RW first.
  bool format = false;
  /// Add an HFS file system.
  bool hfs = false;
  /// Hide the contents in the file system.
  bool hideContents = false;
  /// Add Joliet names.
  bool joliet = true;
  /// Switch the laser off (simulation).
  bool laserOff = false;
  /// `kCD`, `kDVDplusRW` or `kDVDplusR`.
  int32_t medium = kCD;
  /// Allow writing beyond the nominal capacity.
  bool overburn = false;
  /// Add Rock Ridge names.
  bool rockRidge = true;
  /// Writing speed.
  int32_t speed = 0;
  /// Verify after writing.
  bool verify = false;
  /// Volume id of the file system, at most 32 bytes.
  std::optional<String> volumeID;
  /// Warn when the disc is not empty.
  bool warnIfNotEmpty = false;
};
