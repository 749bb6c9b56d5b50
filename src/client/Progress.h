// The progress of an upload and of a writing job as a person sees it in a terminal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

/// Shows the phases of a job: uploading, waiting for a drive or a disc, making the image,
/// writing, fixating, verifying, blanking. `Style::Bars` keeps one live line per phase,
/// redrawn in place, and leaves it standing when the next phase begins; `Style::Lines`
/// writes one line per event (for logs and pipes: a phase's start, each tenth of its
/// progress, the queue rank); `Style::Quiet` writes nothing. Belongs to one thread.
class Progress {
 public:
  enum class Style { Bars, Lines, Quiet };
  enum class Phase { None, Upload, Waiting, Image, Writing, Fixating, Verifying, Blanking };

  /// `clock` gives seconds on a monotonic scale (a seam for tests).
  Progress(Style style, std::FILE* out, std::function<double()> clock = {});
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  /// An upload of `totalBytes` in `files` files begins.
  void uploadStarted(uint64_t totalBytes, int files);
  /// `doneBytes` of the upload have been sent.
  void uploaded(uint64_t doneBytes);
  /// A job begins whose "percentDone" lines, before any other phase is announced, belong to
  /// `initial` (blanking for the blank command, writing for a copy).
  void jobStarted(Phase initial);
  /// One informational line of the server, kind word included.
  void serverLine(const std::string& line);
  /// The job succeeded: a phase whose figure stopped short of the end (growisofs's last
  /// line comes before its last megabytes) is shown at 100%.
  void complete();
  /// Ends the live line, if any.
  void finish();
  /// Whether the server said the disc was closed.
  bool discClosed() const { return discClosed_; }

  Phase phase() const { return phase_; }
  /// Whether the job waits for a drive or a disc (the time a cancel is possible).
  bool waiting() const { return phase_ == Phase::Waiting; }
  /// Whether the server said that the upload pauses while it writes a disc, and has not
  /// said since that it goes on: a wait with no time-out.
  bool paused() const { return paused_; }

 private:
  void enter(Phase phase, const std::string& detail);
  void setFraction(double fraction, const std::string& detail);
  void draw(bool force);
  /// Shows the pause beginning (`detail` says so) or ending (`detail` is what it stood for).
  void showPause(const std::string& detail);
  static const char* label(Phase phase);

  Style style_;
  std::FILE* out_;
  std::function<double()> clock_;
  Phase phase_ = Phase::None;
  Phase initial_ = Phase::None;
  Phase percentPhase_ = Phase::None;
  double fraction_ = -1;  // of the current phase; below 0 while unknown
  std::string detail_;
  int lastTenth_ = -1;    // Lines: the last tenth written
  double lastDraw_ = -1;  // Bars: when the line was last drawn
  bool lineOpen_ = false;
  bool discClosed_ = false;
  bool paused_ = false;
  std::string pausedDetail_;  // the detail the pause stands in for
  // The upload's figures for rate and time left.
  uint64_t uploadTotal_ = 0;
  double uploadStart_ = 0;
  int fifo_ = -1;
};
