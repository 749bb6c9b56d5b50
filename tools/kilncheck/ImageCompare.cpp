/*
 * Walks the source from its first byte and the disc from the start of its last session in step,
 * and hands what differs to the report. A source that cannot be read in full ends the run with
 * false, while a disc that ends early or fails to read counts as a difference and still returns
 * true. Differing blocks are counted in the loop and summed up in one line after it.
 */
#include "ImageCompare.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {
constexpr int64_t kChunk = 1024 * 1024;
}

bool ImageCompare::run(std::string& error) {
  int64_t length = source_.size();
  if (source_.isDevice()) {
    // The drive's own size stands when no primary descriptor is found or it declares no blocks.
    int64_t blocks = source_.volumeBlocks(0);
    if (blocks > 0) length = blocks * Disc::kBlock;
  }
  if (length <= 0) {
    error = "cannot tell the size of " + source_.path();
    return false;
  }
  int64_t base = disc_.lastSessionStart() * Disc::kBlock;
  std::unique_ptr<char[]> a(new char[kChunk]);
  std::unique_ptr<char[]> b(new char[kChunk]);
  int64_t firstDiff = -1;
  int64_t blocksDiffering = 0;
  int64_t offset = 0;
  const std::string& shown = disc_.path();
  while (offset < length) {
    int64_t want = std::min(kChunk, length - offset);
    int64_t got = source_.read(a.get(), offset, want);
    if (got != want) {
      error = got < 0 ? "read error in " + source_.path() + " at byte " + std::to_string(offset) +
                            ": " + std::strerror(errno)
                      : source_.path() + " ends after " + std::to_string(offset + got) + " bytes";
      return false;
    }
    int64_t have = disc_.read(b.get(), base + offset, want);
    if (have < 0) {
      report_.difference(shown, "read error at byte " + std::to_string(offset) + ": " +
                                    std::strerror(errno));
      break;
    }
    int64_t same = std::min(have, want);
    if (std::memcmp(a.get(), b.get(), static_cast<size_t>(same)) != 0) {
      // kChunk is a multiple of the block size, so these blocks line up with those of the whole
      // image; the last may be shorter.
      for (int64_t block = 0; block < same; block += Disc::kBlock) {
        int64_t n = std::min<int64_t>(Disc::kBlock, same - block);
        if (std::memcmp(a.get() + block, b.get() + block, static_cast<size_t>(n)) == 0) continue;
        ++blocksDiffering;
        if (firstDiff < 0) {
          // The block is known to differ, so this scan needs no bound. For a chunk at 1048576, a
          // block at 4096 and i = 10, the byte reported is 1052682.
          int64_t i = 0;
          while (a[block + i] == b[block + i]) ++i;
          firstDiff = offset + block + i;
        }
      }
    }
    report_.addCompared(same);
    offset += same;
    if (have < want) {
      report_.difference(shown, "the disc ends after " + std::to_string(offset) + " bytes, " +
                                    source_.path() + " has " + std::to_string(length));
      break;
    }
  }
  if (firstDiff >= 0) {
    // The total is rounded up: 5000 bytes count as 3 blocks.
    report_.difference(shown, "differs from " + source_.path() + " at byte " +
                                  std::to_string(firstDiff) + " (" +
                                  std::to_string(blocksDiffering) + " of " +
                                  std::to_string((length + Disc::kBlock - 1) / Disc::kBlock) +
                                  " blocks differ)");
  }
  return true;
}
