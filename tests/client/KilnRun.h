// Runs the kiln program in a test, against a scripted server, and collects what it wrote.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "FakeServer.h"
#include "support/TempDir.h"

/// A kiln program started for a test, in `dir` as its home.
struct KilnRun {
  struct Result {
    int status = -1;
    std::string out;
    std::string err;
    /// Whether it had to be killed because it did not end on its own.
    bool killed = false;
  };

  /// Starts kiln with `args` and the scripted server's `port`; `whileRunning` gets its pid.
  /// A kiln that has not ended after `giveUpSeconds` is killed (so a fault fails the test
  /// instead of hanging it). `memoryLimit`, when not 0, limits its address space in bytes.
  Result run(std::vector<std::string> args, int port,
             const std::function<void(pid_t)>& whileRunning = {}) const {
    const std::string outPath = dir / "out";
    const std::string errPath = dir / "err";
    pid_t pid = ::fork();
    if (pid == 0) {
      std::freopen(outPath.c_str(), "w", stdout);
      std::freopen(errPath.c_str(), "w", stderr);
      std::freopen("/dev/null", "r", stdin);
      ::setenv("HOME", dir.path().c_str(), 1);
      ::unsetenv("KILN_USER");
      ::unsetenv("XDG_CONFIG_HOME");
      ::unsetenv("KILN_TIMEOUT");
      ::setenv("KILN_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
      for (const auto& [name, value] : extraEnv) ::setenv(name.c_str(), value.c_str(), 1);
      if (memoryLimit != 0) {
        rlimit limit{memoryLimit, memoryLimit};
        ::setrlimit(RLIMIT_AS, &limit);
      }
      std::vector<char*> argv{const_cast<char*>(KILN_BINARY)};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(KILN_BINARY, argv.data());
      ::_exit(127);
    }
    if (whileRunning) whileRunning(pid);
    Result r;
    int status = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(giveUpSeconds);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > giveUp) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        r.killed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
  }

  // The server's side up to the job: greeting, identification, login when asked.
  static void greet(FakeServer& s) {
    s.write("INFO Kilnhost 2.5.1\nOK connected\n");
    const std::string first = s.firstLine.empty() ? s.readLine() : s.firstLine;
    if (first != "KILN") ADD_FAILURE() << "no KILN line but " << first;
  }
  // Answers OK to lines until one starts with `word`, which is returned.
  static std::string okUntil(FakeServer& s, const std::string& word) {
    for (;;) {
      std::string line = s.readLine();
      s.received.push_back(line);
      if (line == "<eof>" || line.rfind(word, 0) == 0) return line;
      s.write("OK\n");
    }
  }

  TempDir dir;
  std::map<std::string, std::string> extraEnv;
  int giveUpSeconds = 60;
  rlim_t memoryLimit = 0;
};
