// The interpreter's command path in one process, without TCP: identification commands
// ("system", "user", which copy-assign the client's texts into the connection's Strings)
// and "noop", read and answered by an interpreter on one end of a socket pair, against a
// plain line loop on the same kind of socket (read a line, answer "OK") as the baseline of
// the same run. Also String copy-assignments against std::string assignments. Debugging is
// off, as on a production server.
//
//   kiln_bench_command_path [commands] [rounds]     (defaults: 200000 and 5)
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/Config.h"
#include "core/Log.h"
#include "server/Server.h"
#include "server/ServerContext.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes the configuration and the greeting in `dir` and has `config` read them.
void configure(Config& config, const std::string& dir) {
  std::ofstream(dir + "/config") << "anonymousUse=true\nlogLevel=1\nlogDir=" << dir
                                 << "\nspoolDir=" << dir << "\n";
  std::ofstream(dir + "/greeting") << "Hello.\n";
  config.initialize();
  config.attachLog();
}

std::string commands(int count) {
  static const char* const kLines[] = {"system Linux 6.1\n", "user noID alice\n", "noop\n",
                                       "system Mac%20OS 14\n"};
  std::string text;
  for (int i = 0; i < count; ++i) text += kLines[i % 4];
  return text;
}

// Sends `input` from one thread and reads everything back in another while `serve` answers
// on the other end; the seconds from the first byte sent to the last answer read.
template <typename Serve>
double timeConversation(const std::string& input, Serve serve) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::exit(1);
  auto start = Clock::now();
  std::thread sender([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::send(fds[1], input.data() + done, input.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  std::thread reader([&] {
    char buffer[65536];
    while (::read(fds[1], buffer, sizeof buffer) > 0) {
    }
  });
  serve(fds[0]);
  sender.join();
  reader.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fds[1]);
  return seconds;
}

void interpreter(ServerContext& context, int fd) {
  Server server(fd, context);
  server.greet();
  server.run();
}  // closes fd

// Reads lines through a buffer and answers each with "OK \n", unbuffered like the server.
void plainLoop(int fd) {
  char buffer[4096];
  std::string pending;
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    pending.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      ::send(fd, "OK \n", 4, MSG_NOSIGNAL);
    }
    pending.erase(0, start);
  }
  ::close(fd);
}

template <typename Body>
double bestRate(int rounds, double units, Body body) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) best = std::max(best, units / body());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
#ifndef NDEBUG
  std::printf("note: built without optimisation; configure with CMAKE_BUILD_TYPE=Release\n");
#endif
  char pattern[] = "/tmp/kiln-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string configDir = pattern;
  Log log;
  Config config{log, String(configDir + "/config")};
  configure(config, configDir);
  ServerContext context{config, log};
  const std::string input = commands(count);

  double plain = bestRate(rounds, count, [&] { return timeConversation(input, plainLoop); });
  double server = bestRate(rounds, count, [&] {
    return timeConversation(input, [&context](int fd) { interpreter(context, fd); });
  });

  const int assignments = 20 * count;
  String source("Mac OS X 10.15.7 Catalina");
  std::string stdSource = source.str();
  double stringRate = bestRate(rounds, assignments, [&] {
    String target;
    auto start = Clock::now();
    for (int i = 0; i < assignments; ++i) {
      target = source;
      asm volatile("" : : "r"(&target) : "memory");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  });
  double stdRate = bestRate(rounds, assignments, [&] {
    std::string target;
    auto start = Clock::now();
    for (int i = 0; i < assignments; ++i) {
      target = stdSource;
      asm volatile("" : : "r"(&target) : "memory");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  });

  std::printf("commands per round: %d, best of %d rounds\n", count, rounds);
  std::printf("plain line loop:            %10.0f commands/s\n", plain);
  std::printf("interpreter:                %10.0f commands/s\n", server);
  std::printf("ratio interpreter/plain:    %10.2f\n", server / plain);
  std::printf("std::string assignment:     %10.1f M/s\n", stdRate / 1e6);
  std::printf("String copy-assignment:     %10.1f M/s\n", stringRate / 1e6);
  std::printf("ratio String/std::string:   %10.2f\n", stringRate / stdRate);
  std::error_code ignored;
  std::filesystem::remove_all(configDir, ignored);
  return 0;
}
