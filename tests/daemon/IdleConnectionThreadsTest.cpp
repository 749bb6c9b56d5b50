// The hand-over of accepted connections to the connection threads that wait for their next
// one: each connection handed over reaches exactly one thread, and none is taken while no
// thread waits.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <thread>
#include <vector>

#include "daemon/Kilnhost.h"
#include "daemon/Socket.h"

namespace {

// An accepted connection as the accept loop holds it, on one end of a socket pair.
std::unique_ptr<Socket> connection(std::vector<int>& peers) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  peers.push_back(ends[1]);
  return std::make_unique<Socket>(ends[0], 0);
}

TEST(IdleConnectionThreads, EveryConnectionHandedOverReachesOneWaitingThread) {
  IdleConnectionThreads idle;
  std::vector<int> peers;
  // Nobody waits: the accept loop keeps the connection and starts a thread for it.
  std::unique_ptr<Socket> unwanted = connection(peers);
  EXPECT_FALSE(idle.handOver(unwanted));
  ASSERT_TRUE(unwanted);

  std::mutex mutex;
  // Kept open to the end, so that no descriptor number comes twice.
  std::vector<std::unique_ptr<Socket>> taken;  // guarded by mutex
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        if (std::unique_ptr<Socket> next = idle.next()) {
          std::lock_guard<std::mutex> lock(mutex);
          taken.push_back(std::move(next));
        }
      }
    });
  }
  std::multiset<int> handed;
  for (int i = 0; i < 200; ++i) {
    std::unique_ptr<Socket> socket = connection(peers);
    const int fd = socket->getDescriptor();
    // A thread between two waits takes nothing: offered again until one waits.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!idle.handOver(socket) && std::chrono::steady_clock::now() < end) {
      ASSERT_TRUE(socket);
      std::this_thread::yield();
    }
    ASSERT_FALSE(socket) << "no waiting thread took connection " << i;
    handed.insert(fd);
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::multiset<int> reached;
    for (const auto& socket : taken) reached.insert(socket->getDescriptor());
    EXPECT_EQ(reached, handed);
  }
  // The threads have left: nothing is taken any more.
  std::unique_ptr<Socket> late = connection(peers);
  EXPECT_FALSE(idle.handOver(late));
  EXPECT_TRUE(late);
  for (int fd : peers) ::close(fd);
}

}  // namespace
