#include "client/JobEvent.h"

#include <cstdio>
#include <cstring>

namespace {

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

JobEvent parseJobLine(const std::string& line) {
  using K = JobEvent::Kind;
  JobEvent event;
  if (startsWith(line, "CDRECORD ")) {
    // "Track 01:    9 of  586 MB written (fifo 100%) [buf  99%]   8.1x."
    const size_t fifo = line.find("(fifo ");
    int percent;
    if (fifo != std::string::npos && std::sscanf(line.c_str() + fifo, "(fifo %d%%)", &percent) == 1) {
      event.kind = K::Fifo;
      event.a = percent;
    }
    return event;
  }
  if (!startsWith(line, "HINT ")) return event;
  const std::string text = line.substr(5);
  const char* t = text.c_str();
  double a, b, c;
  if (std::sscanf(t, "rank %lf", &a) == 1) {
    event = {K::Rank, a};
  } else if (startsWith(text, "writer reserved")) {
    event.kind = K::WriterReserved;
  } else if (text == "CD detected") {
    event.kind = K::DiscDetected;
  } else if (text == "making image") {
    event.kind = K::MakingImage;
  } else if (text == "image ready") {
    event.kind = K::ImageReady;
  } else if (text == "cdrecord started" || text == "growisofs started" ||
             text == "dvd-format started") {
    event.kind = K::WriteStarted;
  } else if (std::sscanf(t, "capacity %lf %lf %lf", &a, &b, &c) == 3) {
    event = {K::Capacity, a, b, c};
  } else if (std::sscanf(t, "Track %*d: %lf of %lf", &a, &b) == 2) {
    event = {K::Track, a, b};
  } else if (std::sscanf(t, "percentDone %lf", &a) == 1) {
    event = {K::Percent, a};
  } else if (text == "fixating") {
    event.kind = K::Fixating;
  } else if (text == "CD was closed") {
    event.kind = K::DiscClosed;
  } else if (text == "verifying") {
    event.kind = K::Verifying;
  } else if (text == "blanking TOC") {
    event.kind = K::BlankingTOC;
  }
  return event;
}
