/*
 * Turns one informational line of the server into one JobEvent. The kind word at the start picks
 * the branch: a CDRECORD line can give a fifo fill, an INFO line a pause, and a HINT line runs
 * through a chain of comparisons and parsers in which the first match wins. The event starts as
 * Kind::None, and a line that matches nothing is returned that way.
 */
#include "client/JobEvent.h"

#include <cstring>

#include "core/Hints.h"

namespace {

bool startsWith(const std::string& text, const char* prefix) {
  // A text shorter than the prefix compares unequal, so no length check is needed.
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

JobEvent parseJobLine(const std::string& line) {
  using K = JobEvent::Kind;
  JobEvent event;
  if (startsWith(line, "CDRECORD ")) {
    // The server forwards cdrecord's lines as they came; a track progress line may show the
    // fill of cdrecord's fifo, which no HINT carries.
    const std::optional<CdrecordTrackLine> track = parseCdrecordTrackLine(line.c_str() + 9);
    // A track line without a fifo fill leaves the event at None.
    if (track && track->fifo) event = {K::Fifo, static_cast<double>(*track->fifo)};
    return event;
  }
  if (startsWith(line, "INFO ")) {
    // The whole rest of the line must match; a pause text with more behind it stays None.
    if (line.compare(5, std::string::npos, hints::kWritingPause) == 0) event.kind = K::Paused;
    return event;
  }
  if (!startsWith(line, "HINT ")) return event;
  const std::string text = line.substr(5);
  if (text == hints::kWritingPaused) {
    event.kind = K::Paused;
  } else if (text == hints::kWritingResumed) {
    event.kind = K::Resumed;
  } else if (const std::optional<long long> ahead = hints::parseRank(text)) {
    // Fields not named here keep their default: a rank of 3 gives a = 3, b = 0, c = 0.
    event = {K::Rank, static_cast<double>(*ahead)};
  } else if (hints::isWriterReserved(text)) {
    event.kind = K::WriterReserved;
  } else if (text == hints::kDiscDetected) {
    event.kind = K::DiscDetected;
  } else if (text == hints::kMakingImage) {
    event.kind = K::MakingImage;
  } else if (text == hints::kImageReady) {
    event.kind = K::ImageReady;
  } else if (hints::isWriteStarted(text)) {
    event.kind = K::WriteStarted;
  } else if (const std::optional<hints::Capacity> c = hints::parseCapacity(text)) {
    event = {K::Capacity, static_cast<double>(c->totalKB), static_cast<double>(c->currentKB),
             static_cast<double>(c->remainingKB)};
  } else if (const std::optional<hints::Track> t = hints::parseTrack(text)) {
    event = {K::Track, static_cast<double>(t->writtenMB), static_cast<double>(t->totalMB)};
  } else if (const std::optional<double> percent = hints::parsePercentDone(text)) {
    event = {K::Percent, *percent};
  } else if (text == hints::kFixating) {
    event.kind = K::Fixating;
  } else if (text == hints::kDiscClosed) {
    event.kind = K::DiscClosed;
  } else if (text == hints::kVerifying) {
    event.kind = K::Verifying;
  } else if (text == hints::kBlankingTOC) {
    event.kind = K::BlankingTOC;
  }
  return event;
}
