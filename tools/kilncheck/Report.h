// What Kilncheck tells its caller: progress in megabytes, one line per difference, and a last
// line that sums the run up.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

/// The output of one comparison. Progress lines begin with the number of megabytes compared so
/// far (the daemon turns them into percentages); each difference is one line
/// "error: PATH: what differs"; `finish` prints the last line, which explains a failed run.
/// Every line is flushed at once, so the reader of a pipe sees it while the comparison runs.
class Report {
 public:
  explicit Report(FILE* out) : out_(out) {}

  /// Counts `bytes` more as compared and prints a progress line each time the total passes
  /// another whole megabyte.
  void addCompared(int64_t bytes);
  /// Prints the progress line for the current total whether or not a megabyte has passed.
  void progress();
  /// Prints "error: PATH: what" and counts it; the first one is kept for the last line.
  void difference(const std::string& path, const std::string& what);
  /// Counts one compared file (for the last line of a tree comparison).
  void addFile() { ++files_; }

  /// Prints the last line and returns the exit status: 0 without differences, 1 with.
  int finish(const std::string& source, const std::string& device);
  /// Prints `message` as the last line of a run that could not compare: exit status 2.
  int fail(const std::string& message);

  int differences() const { return differences_; }
  int64_t compared() const { return compared_; }

 private:
  FILE* out_;
  int64_t compared_ = 0;
  int64_t reportedMB_ = -1;
  int64_t reportedBytes_ = -1;
  int differences_ = 0;
  int files_ = 0;
  std::string first_;
};
