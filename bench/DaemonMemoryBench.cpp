// Resident memory of the daemon per idle native connection: VmRSS of the real binary before
// and after opening many connections that have received their greeting and then stay
// silent (each holds a connection thread and an interpreter waiting for a command).
// Target: at most 256 KB per connection.
//
//   kiln_bench_daemon_memory [connections]    (default 1000)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/DaemonProcess.h"

namespace {

long residentKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// The resident size once it has stopped moving (threads finish starting or ending).
long settledKB(pid_t pid) {
  long last = residentKB(pid);
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long now = residentKB(pid);
    if (now == last) return now;
    last = now;
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  int connections = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (connections < 1) {
    std::fprintf(stderr, "usage: %s [connections]\n", argv[0]);
    return 2;
  }
  // Both sides hold one descriptor per connection; the daemon inherits the limit.
  rlimit limit;
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  DaemonProcess daemon;
  daemon.addConfigLine("maxOpenConnections=" + std::to_string(connections + 100));
  daemon.start();

  // One connection first, so that what the first one sets up once is not counted.
  {
    auto warmup = daemon.client();
    warmup->command("quit");
  }
  long before = settledKB(daemon.pid());
  int threadsBefore = threads(daemon.pid());

  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(connections));
  for (int i = 0; i < connections; ++i) {
    int fd = daemon.rawConnect();
    DaemonProcess::sendAll(fd, "KILN\n");
    RawReply greeting = DaemonProcess::readReply(fd);
    if (greeting.final != "OK connected") {
      std::fprintf(stderr, "connection %d: greeting \"%s\"\n", i, greeting.final.c_str());
      return 1;
    }
    fds.push_back(fd);
  }
  long after = settledKB(daemon.pid());
  int threadsAfter = threads(daemon.pid());

  std::printf("VmRSS: %ld KB with no connection, %ld KB with %d idle connections (%d threads)\n",
              before, after, connections, threadsAfter - threadsBefore);
  std::printf("per idle connection: %.1f KB (target <= 256 KB)\n",
              static_cast<double>(after - before) / connections);
  for (int fd : fds) ::close(fd);
  return 0;
}
