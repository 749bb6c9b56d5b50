// How a job ended, and the kinds of job the counters tell apart: decided once where the job
// ends, then carried as values to the statistics files, the status page, the JSON status and
// the metrics.
#pragma once

#include "core/String.h"

/// The kinds of job the counters tell apart, in the order of every table by kind.
enum JobKind : int { kDataJob = 0, kAudioJob, kCopyJob, kBlankJob, kDVDJob };
inline constexpr int kJobKinds = 5;
/// The kinds' names in the metrics' labels, by kind.
inline constexpr const char* kJobKindNames[kJobKinds] = {"data", "audio", "copy", "blank", "dvd"};

/// A job's result: it succeeded, or it failed with the text of its failure.
class JobResult {
 public:
  /// What every public page shows for a failure: its text may name what the user's session
  /// holds (files, links, directories, the volume, paths).
  static constexpr const char* kFailed = "failed";

  static JobResult ok() { return JobResult(true, String("OK")); }
  static JobResult failed(const String& reason) { return JobResult(false, reason); }
  /// A result as a record's text gives it: "OK" in any case, with blanks or tabs around it,
  /// is a success; any other text is a failure. The text is kept as it came.
  static JobResult fromText(const String& text);

  bool succeeded() const { return ok_; }
  /// "OK" or the failure's whole text: what the job's client, the statistics files and the
  /// administrator's mail are given.
  const String& text() const { return text_; }
  /// What public pages show: the text of a success, kFailed for a failure.
  String shown() const { return ok_ ? text_ : String(kFailed); }

 private:
  JobResult(bool ok, const String& text) : ok_(ok), text_(text.view()) {}

  bool ok_;
  String text_;
};
