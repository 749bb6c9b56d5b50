// cdrdao as a child process whose messages are interpreted while they are read.
#pragma once

#include "core/Process.h"

struct MediumInfo;

/// One run of cdrdao copying a CD. `readLine` returns each line as `Process` does and
/// interprets it: a track table line "N DATA ..." for track 1 marks the source as a data CD
/// (the medium record's copy flag, which decides whether the copy is verified), and a line
/// "Wrote W of T MB (Buffer B%)." is write progress. Lives on the stack of one connection
/// thread.
class Cdrdao : public Process {
 public:
  static constexpr int kNoProgress = 0;
  static constexpr int kWriteProgress = 1;

  /// `program` (the configured cdrdao) reporting into `medium`, the connection's record,
  /// or nullptr; the process writes to `log`.
  Cdrdao(Log& log, const char* program, MediumInfo* medium);

  /// The next line (nullptr at the end of the output), interpreted by `interpret`.
  const char* readLine(int timeoutSeconds) override;
  /// Applies cdrdao's message rules to `line`.
  void interpret(const char* line);

  /// `kWriteProgress` when the latest line was a progress line, else `kNoProgress`.
  int progressKind() const { return progressKind_; }
  /// Buffer fill in percent of the latest progress line (100 when it had none).
  int bufferFill() const { return buffer_; }
  /// Megabytes written and in all of the latest progress line.
  int writtenMB() const { return writtenMB_; }
  int totalMB() const { return totalMB_; }
  /// The latest line that reads as one of cdrdao's errors ("ERROR: ..."), without the
  /// prefix; empty when none came.
  const String& lastError() const { return lastError_; }

 private:
  MediumInfo* medium_;
  int progressKind_ = kNoProgress;
  int buffer_ = 100;
  int writtenMB_ = 0;
  int totalMB_ = 0;
  String lastError_;
};
