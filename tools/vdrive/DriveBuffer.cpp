#include "DriveBuffer.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Failure.h"
#include "StopSignal.h"

namespace vdrive {

std::string BufferRecord::text() const {
  return format(
      "underruns %d, BURN-Free %s, min drive buffer fill %d%%, fifo %d times empty and %d times "
      "full, min fifo fill %d%%, max %d%%%s",
      underruns, burnfree ? "on" : "off", minDriveFill, fifoEmpty, fifoFull, minFifoFill,
      maxFifoFill, paced ? "" : ", not paced");
}

bool BufferRecord::parse(const std::string& text, BufferRecord& record) {
  BufferRecord r;
  char burnfree[4] = "";
  int used = 0;
  if (std::sscanf(text.c_str(),
                  "underruns %d, BURN-Free %3[a-z], min drive buffer fill %d%%, fifo %d times "
                  "empty and %d times full, min fifo fill %d%%, max %d%%%n",
                  &r.underruns, burnfree, &r.minDriveFill, &r.fifoEmpty, &r.fifoFull,
                  &r.minFifoFill, &r.maxFifoFill, &used) != 7) {
    return false;
  }
  // When the final percent sign is missing, sscanf still returns 7 but does not reach %n; `used`
  // stays 0, `rest` is then the whole text and the next check refuses it.
  std::string rest = text.substr(used);
  if (rest != "" && rest != ", not paced") return false;
  if (std::strcmp(burnfree, "on") != 0 && std::strcmp(burnfree, "off") != 0) return false;
  for (int v : {r.underruns, r.fifoEmpty, r.fifoFull}) {
    if (v < 0) return false;
  }
  for (int v : {r.minDriveFill, r.minFifoFill, r.maxFifoFill}) {
    if (v < 0 || v > 100) return false;
  }
  r.burnfree = std::strcmp(burnfree, "on") == 0;
  r.paced = rest.empty();
  record = r;
  return true;
}

namespace {

class RealClock : public BufferClock {
 public:
  double now() override {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
  }
  void sleep(double seconds) override {
    if (seconds <= 0) return;
    // An interrupted nanosleep stores the time left in `t`, so the loop goes on with the remainder
    // instead of starting over. A sleep of 2.5 seconds begins as 2 s and 500000000 ns.
    timespec t;
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = static_cast<long>((seconds - t.tv_sec) * 1e9);
    while (nanosleep(&t, &t) != 0 && errno == EINTR) checkStop();
  }
};

}  // namespace

BufferClock& BufferClock::real() {
  static RealClock clock;
  return clock;
}

DriveBuffer::DriveBuffer(double bytesPerSecond, int64_t driveBytes, int64_t fifoBytes,
                         bool burnfree, BufferClock& clock)
    : rate_(bytesPerSecond > 0 ? bytesPerSecond : 0),
      drive_(std::max<int64_t>(driveBytes, 1)),
      fifo_(std::max<int64_t>(fifoBytes, 0)),
      clock_(clock) {
  record_.paced = rate_ > 0;
  record_.burnfree = burnfree;
  if (record_.paced) record_.maxFifoFill = 0;
}

void DriveBuffer::startTrack(int64_t bytes) {
  trackBytes_ = bytes;
  arrived_ = 0;
  held_ = 0;
  writing_ = false;
  driveEmpty_ = false;
  fifoEmpty_ = false;
}

// A fill in whole percent, rounded: a stream that keeps up leaves its buffer short only by
// what drained during the last wake-up's lateness, a few bytes, and that reads 100%.
int DriveBuffer::driveFill() const {
  if (!paced()) return 100;
  return static_cast<int>(std::lround(std::clamp(held_ * 100 / drive_, 0.0, 100.0)));
}

int DriveBuffer::fifoFill() const {
  if (!paced() || fifo_ == 0) return 100;
  return static_cast<int>(std::lround(std::clamp((held_ - drive_) * 100 / fifo_, 0.0, 100.0)));
}

void DriveBuffer::drain(double now) {
  if (!writing_) {
    last_ = now;
    return;
  }
  double out = (now - last_) * rate_;
  last_ = now;
  held_ = std::max(0.0, held_ - out);
  if (held_ <= drive_ && fifo_ > 0 && !fifoEmpty_) {
    fifoEmpty_ = true;
    ++record_.fifoEmpty;
  }
  if (held_ <= 0 && !driveEmpty_) {
    driveEmpty_ = true;
    ++record_.underruns;
    if (!record_.burnfree) failed_ = true;
    // BURN-Free: the drive goes on where it stopped once its buffers are full again, as at the
    // start of the track.
    writing_ = false;
  }
  record_.minDriveFill = std::min(record_.minDriveFill, driveFill());
  record_.minFifoFill = std::min(record_.minFifoFill, fifoFill());
}

bool DriveBuffer::arrive(int64_t n) {
  if (failed_) return false;
  if (!paced()) {
    arrived_ += n;
    return true;
  }
  double now = clock_.now();
  // The time since the last call is charged against the old fill before `n` is added; the other
  // way round, the new bytes could hide a spell in which the drive ran empty.
  drain(now);
  if (failed_) return false;
  arrived_ += n;
  held_ += n;
  if (held_ > 0) driveEmpty_ = false;
  if (held_ > drive_) fifoEmpty_ = false;
  // Writing starts at full buffers, or earlier when a track of known length is all in: with a 2 MB
  // drive buffer and a 4 MB fifo that is at 6 MB held, but a 1 MB track starts at 1 MB.
  if (!writing_ && (held_ >= drive_ + fifo_ || (trackBytes_ >= 0 && arrived_ >= trackBytes_))) {
    writing_ = true;
    last_ = now;
  }
  if (writing_ && held_ > drive_ + fifo_) {
    // Both are full: the stream waits until the drive has made room.
    ++record_.fifoFull;
    clock_.sleep((held_ - drive_ - fifo_) / rate_);
    drain(clock_.now());
  }
  record_.maxFifoFill = std::max(record_.maxFifoFill, fifoFill());
  return !failed_;
}

void DriveBuffer::finishTrack(const std::function<void()>& tick) {
  if (!paced() || failed_) return;
  double now = clock_.now();
  if (!writing_) {
    writing_ = true;
    last_ = now;
  }
  // A track of unknown length is complete only when its input ends: a pause before that
  // starves the drive as any other.
  if (trackBytes_ < 0) drain(now);
  if (failed_) return;
  // The buffers empty at the drive's speed; nothing comes in any more, so their running empty
  // now is the end of the track, not an underrun.
  const double end = now + held_ / rate_;
  for (;;) {
    const double left = end - clock_.now();
    if (left <= 1e-6) break;
    clock_.sleep(std::min(1.0, left));
    held_ = std::max(0.0, (end - clock_.now()) * rate_);
    if (tick && held_ > 0) tick();
  }
  last_ = clock_.now();
  held_ = 0;
  writing_ = false;
  record_.maxFifoFill = std::max(record_.maxFifoFill, record_.minFifoFill);
}

}  // namespace vdrive
