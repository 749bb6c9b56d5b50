// A burst of connections far beyond the limit: every one is answered, with its greeting or
// the refusal for too many users and then the end of the connection, none is left hanging,
// and the daemon's threads are back where they were once the burst has gone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/DaemonFixture.h"

namespace {

// The "Threads:" count of /proc/<pid>/status.
int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

class BurstTest : public DaemonFixture {};

TEST_F(BurstTest, EveryConnectionOfABurstIsAnsweredAndTheThreadsGoBack) {
  daemon.addConfigLine("maxOpenConnections=2");
  daemon.addConfigLine("logLevel=4");
  daemon.start();
  // One connection first, so that whatever the first one sets up once is in place.
  daemon.client()->command("quit");
  ASSERT_TRUE(daemon.greeting().ok);
  ASSERT_TRUE(daemon.waitForOutput("Server::~Server terminated"));
  auto settledThreads = [&](int expected) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (threadsOf(daemon.pid()) != expected && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return threadsOf(daemon.pid());
  };
  // The first connection's thread logs its end before it is gone: the baseline is the count
  // once it no longer changes.
  auto steadyThreads = [&] {
    int count = threadsOf(daemon.pid());
    for (int same = 0; same < 10;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const int now = threadsOf(daemon.pid());
      same = now == count ? same + 1 : 0;
      count = now;
    }
    return count;
  };
  const int baseline = steadyThreads();
  ASSERT_GT(baseline, 0);

  // Silent peers hold their connection threads while the protocol is told: past the limit
  // (the interpreters' maximum and the margin for browsers) they get no thread of their own.
  constexpr int kSilent = 100;
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(daemon.rawConnect());
  ASSERT_TRUE(daemon.waitForOutput("Connection " + std::to_string(1 + kSilent) + " accepted"));
  EXPECT_LE(threadsOf(daemon.pid()), baseline + 2 + 16);
  for (int fd : silent) ::close(fd);
  // Their interpreters end before the burst, so that the two places are free again.
  ASSERT_EQ(settledThreads(baseline), baseline);

  // All connected and speaking (as kiln does, so that no peer waits for the silence that
  // marks an old client) before any answer is read.
  constexpr int kBurst = 300;
  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    int fd = daemon.tryConnect();
    ASSERT_GE(fd, 0) << "connection " << i << " of the burst";
    fds.push_back(fd);
    ::send(fd, "KILN\n", 5, MSG_NOSIGNAL);
  }
  std::vector<std::string> greeting;
  std::vector<std::vector<std::string>> refusals;
  int admitted = 0;
  int other = 0;
  const std::string refusal = "ERR 2 users (the maximum) are already connected";
  for (int fd : fds) {
    RawReply r = DaemonProcess::readReply(fd, std::chrono::seconds(30));
    if (r.final == "OK connected") {
      ++admitted;
      greeting = r.lines;
      // Admitted connections stay until the end.
      continue;
    }
    if (r.final == refusal) {
      refusals.push_back(r.lines);
      // The refusal is all: then the end of the connection, not a wait.
      bool ended = false;
      EXPECT_EQ(DaemonProcess::receiveAll(fd, &ended, std::chrono::seconds(30)), "");
      EXPECT_TRUE(ended) << "a refused connection of the burst hangs";
    } else {
      ++other;
      ADD_FAILURE() << "unexpected answer \"" << r.final << "\" after " << r.lines.size()
                    << " lines";
    }
    ::close(fd);
  }
  // The two places, taken by the first two interpreters; the others of the burst, the
  // interpreters of the margin for browsers and the refusal thread's connections alike,
  // get the whole greeting with the refusal in place of the admission.
  EXPECT_EQ(admitted, 2);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(refusals.size(), static_cast<size_t>(kBurst - 2));
  ASSERT_FALSE(greeting.empty());
  EXPECT_EQ(greeting.at(0), "INFO Kilnhost 2.5.1");
  for (const auto& lines : refusals) EXPECT_EQ(lines, greeting);
  for (int fd : fds) ::close(fd);

  EXPECT_EQ(settledThreads(baseline), baseline);
  // Still serving afterwards.
  auto client = daemon.client();
  EXPECT_TRUE(daemon.greeting().ok) << daemon.greeting().text;
}

}  // namespace
