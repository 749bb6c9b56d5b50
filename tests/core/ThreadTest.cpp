/*
 * Starts threads that delete themselves after running, and counts runs and destructions in atomic
 * globals, since no thread object may be touched once it has started.
 */
#include "core/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<int> ran{0};
std::atomic<int> destroyed{0};

class CountingThread : public Thread {
 public:
  ~CountingThread() override { ++destroyed; }
  void run() override { ++ran; }
};

}  // namespace

TEST(Thread, RunsDetachedAndDeletesItself) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ((new CountingThread)->start(), 0);
  // There is nothing to join, so this polls for at most 500 times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && destroyed.load() < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(destroyed.load(), 5);
}
