// A clock the test drives: pauses are recorded and move its time on, nothing is slept.
#pragma once

#include <ctime>
#include <vector>

#include "core/Clock.h"

class TestClock final : public Clock {
 public:
  explicit TestClock(time_t start = 1000000000) : now_(start) {}
  time_t now() const override { return now_; }
  void sleepFor(int seconds) override {
    sleeps.push_back(seconds);
    now_ += seconds;
  }
  /// Moves the time on without a pause.
  void advance(int seconds) { now_ += seconds; }

  /// Every pause asked for, in order.
  std::vector<int> sleeps;

 private:
  time_t now_;
};
