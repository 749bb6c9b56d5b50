/*
 * Turns a byte count into a due time on the monotonic clock started by the constructor, so time
 * spent copying counts towards the wait and only the remainder is slept.
 */
#include "Pacer.h"

#include <cerrno>

namespace vdrive {

namespace {
double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}
}  // namespace

Pacer::Pacer(double bytesPerSecondAt1x, int speed, double pace)
    : bytesPerSecond_(pace > 0 ? bytesPerSecondAt1x * (speed > 0 ? speed : 1) / pace : 0),
      asked_(speed > 0 ? speed : 1),
      unit_(bytesPerSecondAt1x) {
  clock_gettime(CLOCK_MONOTONIC, &start_);
}

double Pacer::elapsed() const { return now() - (start_.tv_sec + start_.tv_nsec / 1e9); }

void Pacer::wait(int64_t bytes) const {
  if (bytesPerSecond_ <= 0) return;
  double due = bytes / bytesPerSecond_ - elapsed();
  if (due <= 0) return;
  timespec t;
  t.tv_sec = static_cast<time_t>(due);
  t.tv_nsec = static_cast<long>((due - t.tv_sec) * 1e9);
  // nanosleep leaves the unslept rest in t, so an interrupted sleep resumes.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

double Pacer::pause(double seconds, double pace) {
  Pacer pacer(1.0, 1, pace);
  pacer.wait(static_cast<int64_t>(seconds));
  return pacer.elapsed();
}

double Pacer::shownSpeed(int64_t bytes) const {
  double seconds = elapsed();
  if (bytesPerSecond_ <= 0 || seconds <= 0.001 || bytes <= 0) return asked_;
  return bytes / seconds / unit_;
}

}  // namespace vdrive
