/*
 * Turns upload byte counts and the server's job lines into progress text on `out_`.
 * `uploadStarted`, `uploaded` and `serverLine` decide what changed, then pass it to `enter` for a
 * phase or a new detail, or to `setFraction` for a figure within the phase. Those two keep
 * `phase_`, `fraction_` and `detail_`, print directly for `Lines`, and leave the other styles to
 * `draw`. `jobStarted` belongs before a job's lines, since it chooses the phase that bare
 * percentages count for.
 */
#include "client/Progress.h"

#include <time.h>

#include <cmath>

#include "client/JobEvent.h"
#include "core/Hints.h"

namespace {

double monotonicSeconds() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Takes doubles only, so every conversion in `fmt` must be a floating one, and whole numbers are
// printed with "%.0f". Arguments that `fmt` does not use are ignored; text over 127 characters is
// cut.
std::string format(const char* fmt, double a, double b = 0, double c = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, a, b, c);
  return buf;
}

// Rounds to whole seconds first, so 125.4 gives "2:05". Minutes run on past the hour: 3700 gives
// "61:40".
std::string minutesAndSeconds(double seconds) {
  long s = std::lround(seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

}  // namespace

Progress::Progress(Style style, std::FILE* out, std::function<double()> clock)
    : style_(style), out_(out), clock_(clock ? std::move(clock) : monotonicSeconds) {}

// May still write the last line and its line feed, so `out_` has to stay open for as long as this
// object lives.
Progress::~Progress() { finish(); }

const char* Progress::label(Phase phase) {
  switch (phase) {
    case Phase::Upload: return "upload";
    case Phase::Waiting: return "waiting";
    case Phase::Image: return "image";
    case Phase::Writing: return "writing";
    case Phase::Fixating: return "fixating";
    case Phase::Verifying: return "verifying";
    case Phase::Blanking: return "blanking";
    case Phase::None: break;
  }
  return "";
}

void Progress::uploadStarted(uint64_t totalBytes, int files) {
  uploadTotal_ = totalBytes;
  uploadStart_ = clock_();
  enter(Phase::Upload, format(files == 1 ? "%.0f file, %.1f MB" : "%.0f files, %.1f MB", files,
                              static_cast<double>(totalBytes) / 1e6));
  // `uploaded` returns at once for a total of 0, so an empty upload reaches 100% here.
  if (totalBytes == 0) setFraction(1, "");
}

void Progress::uploaded(uint64_t doneBytes) {
  if (uploadTotal_ == 0) return;
  const double done = static_cast<double>(doneBytes);
  const double total = static_cast<double>(uploadTotal_);
  const double elapsed = clock_() - uploadStart_;
  std::string detail = format("%.1f of %.1f MB", done / 1e6, total / 1e6);
  // A rate from the first moments would jump about, and `done` above 0 keeps the division by
  // `rate` sound. With 30 of 90 MB sent in 10 s, the rate is 3 MB/s and 60 / 3 gives "0:20 left".
  if (elapsed > 0.2 && done > 0) {
    const double rate = done / elapsed;
    detail += format(", %.1f MB/s", rate / 1e6);
    if (doneBytes < uploadTotal_) detail += ", " + minutesAndSeconds((total - done) / rate) + " left";
  }
  // Bytes the system still takes in after the server stopped reading leave the pause shown.
  if (paused_) {
    // The new figures go where `Resumed` will fetch them, while the bar moves on under the pause
    // text.
    pausedDetail_ = detail;
    detail = detail_;
  }
  setFraction(done / total, detail);
}

void Progress::jobStarted(Phase initial) {
  initial_ = initial;
  percentPhase_ = initial;
  fifo_ = -1;
}

void Progress::serverLine(const std::string& line) {
  using K = JobEvent::Kind;
  const JobEvent e = parseJobLine(line);
  switch (e.kind) {
    case K::Rank:
      enter(Phase::Waiting, format("rank %.0f in the queue for a drive", e.a));
      break;
    case K::WriterReserved:
      enter(Phase::Waiting, "writer reserved, insert a disc");
      break;
    case K::DiscDetected:
      enter(Phase::Waiting, "disc detected");
      break;
    case K::MakingImage:
      percentPhase_ = Phase::Image;
      enter(Phase::Image, "making the image");
      break;
    case K::ImageReady:
      setFraction(1, "image ready");
      break;
    case K::WriteStarted:
      // A blank job's cdrecord blanks; so does the one that follows "blanking TOC" until the
      // blank is done. Any other starts the write.
      if (phase_ == Phase::Blanking && fraction_ < 1) break;
      // Set anew because an earlier image or "blanking TOC" line may have left its own phase here,
      // and later percentages would count for that.
      percentPhase_ = initial_ == Phase::Blanking ? Phase::Blanking : Phase::Writing;
      enter(percentPhase_, "");
      break;
    case K::Track: {
      if (phase_ != Phase::Writing) enter(Phase::Writing, "");
      std::string detail = format("%.0f of %.0f MB", e.a, e.b);
      if (fifo_ >= 0) detail += format(", fifo %.0f%%", fifo_);
      // 150 of 600 MB gives 0.25. A total of 0 gives -1, an unknown figure, which leaves out the
      // bar and still shows the detail.
      setFraction(e.b > 0 ? e.a / e.b : -1, detail);
      break;
    }
    case K::Fifo:
      // Only stored: it appears with the next `Track` line.
      fifo_ = static_cast<int>(e.a);
      break;
    case K::Percent:
      // A percentage can arrive before any line has announced its phase, so it opens the expected
      // one, or writing when `jobStarted` named none.
      if (phase_ == Phase::None || phase_ == Phase::Waiting || phase_ == Phase::Upload) {
        enter(percentPhase_ == Phase::None ? Phase::Writing : percentPhase_, "");
      }
      setFraction(e.a / 100, detail_);
      break;
    case K::Fixating:
      enter(Phase::Fixating, "closing the session");
      break;
    case K::DiscClosed:
      discClosed_ = true;
      detail_ = "the disc was closed: it takes no further session";
      draw(true);
      break;
    case K::Verifying:
      percentPhase_ = Phase::Verifying;
      enter(Phase::Verifying, "comparing the disc with the session");
      break;
    case K::BlankingTOC:
      percentPhase_ = Phase::Blanking;
      enter(Phase::Blanking, "blanking the table of contents");
      break;
    case K::Paused:
      // A second pause line would otherwise save the pause text itself as the detail to restore.
      if (paused_) break;
      paused_ = true;
      pausedDetail_ = detail_;
      showPause(std::string(hints::kWritingPause));
      break;
    case K::Resumed:
      if (!paused_) break;
      paused_ = false;
      showPause(pausedDetail_);
      break;
    case K::Capacity:
    case K::None:
      break;
  }
}

void Progress::showPause(const std::string& detail) {
  detail_ = detail;
  if (style_ == Style::Lines) {
    // One line for the pause and one for its end.
    std::fprintf(out_, "%s: %s\n", label(phase_ == Phase::None ? Phase::Upload : phase_),
                 paused_ ? detail_.c_str() : "resumed");
    std::fflush(out_);
  } else {
    draw(true);
  }
}

void Progress::enter(Phase phase, const std::string& detail) {
  // A repeated line, such as an unchanged queue rank, prints nothing.
  if (phase == phase_ && detail == detail_) return;
  // This has to run before `phase_` changes, since `draw` reads the old phase's state. The forced
  // redraw brings out a last figure that the redraw limit may have held back; the line feed then
  // leaves that line standing.
  if (phase != phase_ && lineOpen_ && style_ == Style::Bars) {
    draw(true);
    std::fputc('\n', out_);
    lineOpen_ = false;
  }
  // A new detail within the same phase keeps its figure; only a new phase starts again from
  // unknown.
  if (phase != phase_) {
    fraction_ = -1;
    lastTenth_ = -1;
  }
  phase_ = phase;
  detail_ = detail;
  if (style_ == Style::Lines) {
    std::fprintf(out_, "%s%s%s\n", label(phase_), detail_.empty() ? "" : ": ", detail_.c_str());
    std::fflush(out_);
  } else {
    draw(true);
  }
}

void Progress::setFraction(double fraction, const std::string& detail) {
  // Only the upper end is limited, because a value below 0 means unknown.
  if (fraction > 1) fraction = 1;
  const bool first = fraction_ < 0;  // the phase's first figure is always shown
  fraction_ = fraction;
  detail_ = detail;
  if (style_ == Style::Lines) {
    // The small addition keeps a product that rounding left just under a whole number from losing
    // its tenth. 0.25 gives 2, printed as 20%; 0.29 then prints nothing, and a jump to 0.57 prints
    // 50% alone.
    const int tenth = fraction < 0 ? -1 : static_cast<int>(std::floor(fraction * 10 + 1e-9));
    if (tenth > lastTenth_) {
      lastTenth_ = tenth;
      std::fprintf(out_, "%s: %3d%%%s%s\n", label(phase_), tenth * 10, detail_.empty() ? "" : "  ",
                   detail_.c_str());
      std::fflush(out_);
    }
  } else {
    // The first and the full figure skip the redraw limit, so a short phase shows both.
    draw(first || fraction >= 1);
  }
}

void Progress::draw(bool force) {
  // `Quiet` stays silent through this check, as the callers send it here along with `Bars`.
  if (style_ != Style::Bars || phase_ == Phase::None) return;
  const double now = clock_();
  // At most about ten redraws a second unless forced; `lastDraw_` below 0 means nothing was drawn
  // yet.
  if (!force && lastDraw_ >= 0 && now - lastDraw_ < 0.1) return;
  lastDraw_ = now;
  // Returns to the line's start and erases to its end, so a shorter text leaves nothing of a
  // longer one behind.
  std::string text = "\r\033[K";
  char head[32];
  std::snprintf(head, sizeof head, "%-10s", label(phase_));
  text += head;
  if (fraction_ >= 0) {
    constexpr int kWidth = 30;
    // Rounds down, as does the percentage: 0.996 fills 29 of 30 places and shows 99%, so a full
    // bar appears only at 1.
    const int filled = static_cast<int>(fraction_ * kWidth);
    text += '[';
    for (int i = 0; i < kWidth; ++i) text += i < filled ? '#' : '.';
    text += format("] %3.0f%%", std::floor(fraction_ * 100));
    if (!detail_.empty()) text += "  ";
  }
  text += detail_;
  std::fputs(text.c_str(), out_);
  std::fflush(out_);
  lineOpen_ = true;
}

void Progress::complete() {
  // A phase with no known figure is left alone, since it never showed a bar to fill.
  if (fraction_ >= 0 && fraction_ < 1) setFraction(1, detail_);
}

void Progress::finish() {
  // The flag cleared below makes a second call, such as the destructor's, write nothing.
  if (lineOpen_ && style_ == Style::Bars) {
    draw(true);
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  lineOpen_ = false;
}
