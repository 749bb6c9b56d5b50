// What growisofs (with the mkisofs it runs) and dvd+rw-format tell while they write a DVD+RW.
#pragma once

#include <optional>
#include <vector>

#include "core/Exception.h"
#include "core/String.h"

class Log;
struct MediumInfo;

/// The interpretation of one DVD run's output lines, kept apart from the run so that every
/// rule can be checked on lines alone. It keeps the capacity of the disc in the connection's
/// medium record (2048-byte blocks) and the progress base of a run that adds a session:
/// growisofs then lets mkisofs carry the earlier sessions over, and the first percentage
/// mkisofs prints marks where the new data begins.
class GrowisofsProgress {
 public:
  /// Capacity of a single-layer DVD+RW in 2048-byte blocks.
  static constexpr int32_t kDVDBlocks = 2295104;

  /// What one line asks the run to do.
  struct Effect {
    /// The run must stop and fail with this text.
    std::optional<String> failure;
    /// What the failure is to callers: `DeviceUnavailable` when the device cannot be opened,
    /// `WrongMedium` for a disc that is no writable DVD ("disc is not a DVD").
    ErrorKind failureKind = ErrorKind::Other;
    /// HINT texts to send, in order.
    std::vector<String> hints;
    /// The writer's new percent done.
    std::optional<int> writerPercent;
  };

  /// Reports into `medium`; `device` is the writer's device file (for the failure text of a
  /// device growisofs cannot open). Sets blocks total, current and remaining to
  /// `kDVDBlocks`: the whole disc is free and nothing is written yet. Blocks remaining then
  /// follow what is written (the bytes done of a progress line, the extents mkisofs wrote).
  /// What the lines tell of the disc's use is logged to `log`.
  GrowisofsProgress(Log& log, MediumInfo& medium, const String& device);

  /// A line of growisofs while it writes a session or an image.
  Effect growisofsLine(const char* line);
  /// A line of growisofs while it blanks: only its byte counts matter.
  Effect blankLine(const char* line);
  /// A line of dvd+rw-format; one that finds no DVD+RW fails "disc is not a DVD".
  static Effect formatLine(const char* line);

  /// "capacity <total> <current> <remaining>" in kilobytes, sent when growisofs has ended;
  /// logs the three block counts at level 4.
  String capacityHint() const;

 private:
  void byteProgress(const char* line, Effect& effect);

  Log& log_;
  MediumInfo& medium_;
  String device_;
  float base_ = 0;
};
