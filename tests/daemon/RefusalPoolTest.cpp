// The refusal of connections past the limit of connection threads: one thread answers them
// all, each with the whole answer and a clean end, closes them once the peer has gone or
// after the linger, and closes one at once only past the bound of connections held.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "daemon/RefusalPool.h"
#include "support/TcpPair.h"

namespace {

const std::string kAnswer =
    "INFO Kilnhost 2.5.1\nHINT maxSpeed 8\nERR 2 users (the maximum) are already connected\n";
// Long enough that an end within it comes from the pool's own close, not from the linger.
constexpr int kLongLingerMs = 60000;
// What a test waits at most for something that must happen (no timing is measured by it).
constexpr int kPatienceMs = 30000;

template <typename Condition>
bool eventually(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A pool over a fixed answer that counts the connections it has closed.
struct Pool {
  explicit Pool(int lingerMs = kLongLingerMs, std::string answer = kAnswer)
      : pool(log, [answer] { return answer; }, [this](time_t) { ++ended; }, lingerMs) {}
  Log log;
  std::atomic<int> ended{0};
  RefusalPool pool;
};

TEST(RefusalPoolTest, EveryConnectionGetsTheWholeAnswerAndThenItsEnd) {
  Pool p;
  ASSERT_EQ(p.pool.begin(), 0);
  constexpr int kConnections = 200;
  std::vector<std::unique_ptr<TcpPair>> pairs;
  for (int i = 0; i < kConnections; ++i) {
    pairs.push_back(std::make_unique<TcpPair>());
    // What a client sends ahead, unread by anyone: the close must not turn into a reset.
    writeAll(pairs.back()->peer, "KILN\n");
    ASSERT_TRUE(p.pool.refuse(pairs.back()->server, RefusalPool::kMostHeld));
  }
  for (auto& pair : pairs) {
    int error = 0;
    EXPECT_EQ(readToEnd(pair->peer, error, kPatienceMs), kAnswer);
    EXPECT_EQ(error, 0) << "the answer must end in the end of input, not a reset or a wait";
  }
  // The pool holds each one until the peer has gone.
  EXPECT_EQ(p.ended.load(), 0);
  EXPECT_EQ(p.pool.held(), static_cast<size_t>(kConnections));
  pairs.clear();
  EXPECT_TRUE(eventually([&] { return p.pool.held() == 0; }));
  EXPECT_EQ(p.ended.load(), kConnections);
}

TEST(RefusalPoolTest, AnAnswerLargerThanTheSocketTakesArrivesWholeWhenThePeerReadsLate) {
  std::string large;
  while (large.size() < (8u << 20)) large += "INFO a greeting file of many lines\n";
  large += "ERR 2 users (the maximum) are already connected\n";
  Pool p(kLongLingerMs, large);
  ASSERT_EQ(p.pool.begin(), 0);
  TcpPair slow;
  TcpPair quick;
  // A send buffer far smaller than the answer: it goes out in many pieces.
  const int small = 65536;
  ASSERT_EQ(::setsockopt(slow.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(::setsockopt(quick.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_TRUE(p.pool.refuse(slow.server, RefusalPool::kMostHeld));
  ASSERT_TRUE(p.pool.refuse(quick.server, RefusalPool::kMostHeld));
  // The slow peer reads nothing for a while; the other one is not held up by it.
  int error = 0;
  EXPECT_EQ(readToEnd(quick.peer, error, kPatienceMs), large);
  EXPECT_EQ(error, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(readToEnd(slow.peer, error, kPatienceMs), large);
  EXPECT_EQ(error, 0);
}

TEST(RefusalPoolTest, PastTheBoundAConnectionIsClosedAtOnceAndAPlaceFreedIsTakenAgain) {
  Pool p;
  ASSERT_EQ(p.pool.begin(), 0);
  constexpr size_t kBound = 3;
  std::vector<std::unique_ptr<TcpPair>> held;
  for (size_t i = 0; i < kBound; ++i) {
    held.push_back(std::make_unique<TcpPair>());
    ASSERT_TRUE(p.pool.refuse(held.back()->server, kBound));
  }
  TcpPair beyond;
  EXPECT_FALSE(p.pool.refuse(beyond.server, kBound));
  int error = 0;
  EXPECT_EQ(readToEnd(beyond.peer, error, kPatienceMs), "") << "closed without an answer";
  EXPECT_NE(error, ETIMEDOUT);

  // One peer goes: its place is free again.
  int unused = 0;
  EXPECT_EQ(readToEnd(held.front()->peer, unused, kPatienceMs), kAnswer);
  held.erase(held.begin());
  ASSERT_TRUE(eventually([&] { return p.pool.held() == kBound - 1; }));
  TcpPair again;
  EXPECT_TRUE(p.pool.refuse(again.server, kBound));
  EXPECT_EQ(readToEnd(again.peer, error, kPatienceMs), kAnswer);
  EXPECT_EQ(error, 0);
}

TEST(RefusalPoolTest, APeerThatKeepsItsSideOpenIsClosedAfterTheLinger) {
  Pool p(50);
  ASSERT_EQ(p.pool.begin(), 0);
  TcpPair pair;
  ASSERT_TRUE(p.pool.refuse(pair.server, RefusalPool::kMostHeld));
  int error = 0;
  EXPECT_EQ(readToEnd(pair.peer, error, kPatienceMs), kAnswer);
  EXPECT_EQ(error, 0);
  // The peer still has its side open and keeps talking: the pool lets go all the same.
  writeAll(pair.peer, "noop\n");
  EXPECT_TRUE(eventually([&] { return p.pool.held() == 0; }));
  EXPECT_EQ(p.ended.load(), 1);
}

TEST(RefusalPoolTest, WithoutItsThreadOrAtItsEndNoConnectionIsLeftOpen) {
  {
    Pool notStarted;
    TcpPair pair;
    EXPECT_FALSE(notStarted.pool.refuse(pair.server, RefusalPool::kMostHeld));
    int error = 0;
    EXPECT_EQ(readToEnd(pair.peer, error, kPatienceMs), "");
    EXPECT_NE(error, ETIMEDOUT);
  }
  TcpPair pair;
  {
    Pool p;
    ASSERT_EQ(p.pool.begin(), 0);
    ASSERT_TRUE(p.pool.refuse(pair.server, RefusalPool::kMostHeld));
    // Held until the pool ends: the peer has not gone and the linger is long.
    char byte;
    ASSERT_TRUE(eventually(
        [&] { return ::recv(pair.peer, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0; }));
    EXPECT_EQ(p.pool.held(), 1u);
  }
  int error = 0;
  EXPECT_EQ(readToEnd(pair.peer, error, kPatienceMs), kAnswer);
  EXPECT_NE(error, ETIMEDOUT) << "the pool's end closes what it held";
}

struct BoundCase {
  uint64_t descriptors;
  int32_t threads;
  size_t bound;
};

TEST(RefusalPoolTest, TheBoundLeavesTheReserveFreeAndStaysBelowTheMost) {
  const BoundCase cases[] = {
      // The usual soft limit, two interpreters and the browsers' margin: 1024 - 256 - 8 * 18.
      {1024, 18, 624},
      {20000, 630, 20000 - 256 - 8 * 630},
      {1048576, 630, RefusalPool::kMostHeld},
      {UINT64_MAX, 630, RefusalPool::kMostHeld},
      // The reserve takes it all: every refusal is closed at once.
      {256, 0, 0},
      {300, 10, 0},
      {256 + 8 * 18, 18, 0},
      {256 + 8 * 18 + 1, 18, 1},
      {4096, -1, 4096 - 256},
  };
  for (const BoundCase& c : cases) {
    EXPECT_EQ(RefusalPool::boundFor(c.descriptors, c.threads), c.bound)
        << c.descriptors << " descriptors, " << c.threads << " threads";
  }
}

}  // namespace
