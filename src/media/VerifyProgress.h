// What the verify program's output lines mean to the daemon.
#pragma once

#include <optional>

#include "core/String.h"

struct MediumInfo;

/// Reads Kilncheck's lines: a line that begins (after blanks) with a number tells the
/// megabytes compared so far and becomes a percentage of the data written; a line starting
/// with "error:" is one difference; any other line may explain the result. Kept apart from
/// the run so the arithmetic can be checked on lines alone.
class VerifyProgress {
 public:
  /// Sizes the written data from `medium` as the write left it: (blocks current − blocks
  /// remaining) sectors of `secSize` bytes, or 100 MB when that is not positive.
  explicit VerifyProgress(const MediumInfo& medium);

  /// Interprets one line; returns the percent done for a progress line.
  std::optional<int> line(const char* text);

  /// Kilobytes written, as the percentages count them.
  int64_t writtenKB() const { return writtenKB_; }
  /// "error:" lines seen so far.
  int errors() const { return errors_; }
  /// The latest line that was not a progress line (empty when none came).
  const String& lastLine() const { return lastLine_; }

 private:
  int64_t writtenKB_;
  int errors_ = 0;
  String lastLine_;
};
