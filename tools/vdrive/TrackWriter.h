// Copies a track's bytes from the program's input (a pipe or a file) straight into its place.
#pragma once

#include <cstdint>
#include <functional>

namespace vdrive {

/// Reads at most `limit` bytes (all until the end of the input when `limit` is negative) from
/// `in` and writes them at `offset` of `out` while reading, in large pieces; `out` -1 reads
/// and drops them (a dummy write). The region written must be a hole: runs of zeros are then
/// skipped, which keeps the image sparse. After each piece `progress(total so far)` is called;
/// it may throw to stop the copy.
class TrackWriter {
 public:
  TrackWriter(int in, int out, int64_t offset) : in_(in), out_(out), offset_(offset) {}

  /// Returns the number of bytes copied (fewer than `limit` when the input ended). Throws
  /// Failure on a read or write error.
  int64_t copy(int64_t limit, const std::function<void(int64_t)>& progress);

 private:
  int64_t copySpliced(int64_t limit, const std::function<void(int64_t)>& progress);
  int in_;
  int out_;
  int64_t offset_;
};

}  // namespace vdrive
