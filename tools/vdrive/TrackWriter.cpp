/*
 * Moves track bytes from the input descriptor to a fixed offset in the image, by one of two
 * routes. A pipe going to a real image is spliced inside the kernel; other input, and every dummy
 * write, goes through a buffer. Both routes count from zero, place data at offset_ plus the
 * running total, and report that total after each piece. Neither closes the descriptors.
 */
#include "TrackWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "Failure.h"

namespace vdrive {

namespace {

constexpr int64_t kPiece = 1 << 20;

bool allZero(const char* p, int64_t n) {
  // Compare word by word; the buffer comes from new[] and is suitably aligned.
  const uint64_t* w = reinterpret_cast<const uint64_t*>(p);
  int64_t words = n / 8;
  for (int64_t i = 0; i < words; ++i) {
    if (w[i] != 0) return false;
  }
  // The up to seven bytes left after the last whole word.
  for (int64_t i = words * 8; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace

int64_t TrackWriter::copy(int64_t limit, const std::function<void(int64_t)>& progress) {
  struct stat st;
  // splice needs a pipe on one side, and a dummy write has no file to splice into.
  if (out_ >= 0 && ::fstat(in_, &st) == 0 && S_ISFIFO(st.st_mode)) {
    // A pipe moves into the file without passing through this process.
    ::fcntl(in_, F_SETPIPE_SZ, static_cast<int>(kPiece));
    return copySpliced(limit, progress);
  }
  std::unique_ptr<char[]> buffer(new char[kPiece]);
  int64_t total = 0;
  while (limit < 0 || total < limit) {
    // A limit of 3000000 gives pieces of 1048576, 1048576 and 902848 bytes.
    int64_t want = limit < 0 ? kPiece : std::min(kPiece, limit - total);
    int64_t got = 0;
    // One read may return less than asked, so the piece is filled up first; a short piece then can
    // only mean the end of the input.
    while (got < want) {
      ssize_t n = ::read(in_, buffer.get() + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Failure(format("read error on input: %s", std::strerror(errno)));
      if (n == 0) break;
      got += n;
    }
    if (got == 0) break;
    // total still advances over a skipped piece, so later data lands at its right place and the
    // hole reads back as zeros.
    if (out_ >= 0 && !allZero(buffer.get(), got)) {
      for (int64_t done = 0; done < got;) {
        ssize_t n = ::pwrite(out_, buffer.get() + done, got - done, offset_ + total + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Failure(format("write error on the disc image: %s", std::strerror(errno)));
        done += n;
      }
    }
    total += got;
    progress(total);
    if (got < want) break;
  }
  return total;
}

int64_t TrackWriter::copySpliced(int64_t limit, const std::function<void(int64_t)>& progress) {
  int64_t total = 0;
  while (limit < 0 || total < limit) {
    int64_t want = limit < 0 ? kPiece : std::min(kPiece, limit - total);
    // splice uses this position instead of the file's own; it is recomputed from total each round,
    // so a partial move continues where it stopped.
    loff_t at = offset_ + total;
    ssize_t n = ::splice(in_, nullptr, out_, &at, want, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(format("write error on the disc image: %s", std::strerror(errno)));
    if (n == 0) break;
    total += n;
    progress(total);
  }
  return total;
}

}  // namespace vdrive
