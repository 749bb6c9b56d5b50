/*
 * Turns a job's progress figures into short texts and reads such texts back. The parsers use
 * sscanf with the keywords the formatters write; they return nothing when a required number is
 * missing and ignore whatever follows the last one.
 */
#include "core/Hints.h"

#include <cstdio>

#include "core/Exception.h"

namespace hints {

std::string rank(int ahead) { return formatLimitedF(32, "rank %d", ahead); }

std::string capacity(int totalKB, int currentKB, int remainingKB) {
  // Three ints of at most 11 characters each, with the keyword and blanks, need at most 44
  // characters, so the limit never cuts a figure.
  return formatLimitedF(96, "capacity %d %d %d", totalKB, currentKB, remainingKB);
}

std::string track(int writtenMB, int totalMB) {
  return formatLimitedF(64, "Track 01: %d of %d", writtenMB, totalMB);
}

std::string percentDone(double percent) { return formatLimitedF(64, "percentDone %f", percent); }

std::string wholePercentDone(int percent) { return formatLimitedF(32, "percentDone %d", percent); }

std::string kbytesWritten(long kbytes) { return formatLimitedF(64, "KByte %ld", kbytes); }

std::string msinfo(int lastSessionKB, int nextWritableKB) {
  return formatLimitedF(64, "msinfo %d %d", lastSessionKB, nextWritableKB);
}

std::optional<long long> parseRank(const std::string& text) {
  long long ahead;
  if (std::sscanf(text.c_str(), "rank %lld", &ahead) != 1) return std::nullopt;
  return ahead;
}

std::optional<Capacity> parseCapacity(const std::string& text) {
  Capacity c;
  if (std::sscanf(text.c_str(), "capacity %lld %lld %lld", &c.totalKB, &c.currentKB,
                  &c.remainingKB) != 3) {
    return std::nullopt;
  }
  return c;
}

std::optional<Track> parseTrack(const std::string& text) {
  Track t;
  // %*d reads the track number without storing or counting it, so "Track 01: 9 of 586" counts as 2
  // conversions, 9 and 586.
  if (std::sscanf(text.c_str(), "Track %*d: %lld of %lld", &t.writtenMB, &t.totalMB) != 2) {
    return std::nullopt;
  }
  return t;
}

std::optional<Msinfo> parseMsinfo(const std::string& text) {
  Msinfo m;
  if (std::sscanf(text.c_str(), "msinfo %lld %lld", &m.lastSessionKB, &m.nextWritableKB) != 2) {
    return std::nullopt;
  }
  return m;
}

std::optional<double> parsePercentDone(const std::string& text) {
  double percent;
  // %lf takes "42" as well as "42.500000", so one parser serves both formatters.
  if (std::sscanf(text.c_str(), "percentDone %lf", &percent) != 1) return std::nullopt;
  return percent;
}

bool isWriterReserved(std::string_view text) { return text.starts_with(kWriterReserved); }

bool isWriteStarted(std::string_view text) {
  // Unlike the reserved text, which may be followed by more, these must match in full.
  return text == kCdrecordStarted || text == kGrowisofsStarted || text == kDvdFormatStarted;
}

}  // namespace hints

std::optional<CdrecordTrackLine> parseCdrecordTrackLine(const char* line) {
  CdrecordTrackLine t;
  int fifo = 0;
  // A blank in the format matches any run of spaces, so the padded figures of "Track 01:    9 of
  // 586 MB written (fifo  97%" convert to 1, 9, 586 and 97. Without the fifo part the count is 3
  // and fifo stays empty.
  const int read = std::sscanf(line, "Track %d: %d of %d MB written (fifo %d", &t.track,
                               &t.writtenMB, &t.trackMB, &fifo);
  // An empty line makes sscanf return EOF, which is negative and is refused here too.
  if (read < 3) return std::nullopt;
  if (read == 4) t.fifo = fifo;
  return t;
}
