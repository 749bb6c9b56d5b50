// What the daemon tests of the writer queue, the reservation and blanking share: a daemon
// with configured writers, and raw connections whose lines are read one by one, so that a
// test sees the rank and reservation lines of a command that has not finished.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon/DaemonFixture.h"

namespace drivedaemon {

/// A native connection read line by line. Every line received is kept in `lines`.
class Connection {
 public:
  explicit Connection(DaemonProcess& daemon) : fd_(daemon.rawConnect()) {
    DaemonProcess::sendAll(fd_, "KILN\n");
    // The greeting ends with its final reply.
    until([](const std::string& l) { return l.rfind("OK", 0) == 0 || l.rfind("ERR", 0) == 0; });
    lines.clear();
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(const std::string& line) { DaemonProcess::sendAll(fd_, line + "\n"); }

  /// Reads lines until one satisfies `match` (returned) or nothing fitting came within
  /// `limit` (returns ""). The lines read stay in `lines`.
  template <typename Match>
  std::string until(Match match, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        lines.push_back(line);
        if (match(line)) return line;
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return "";
      char buffer[4096];
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return "";
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }
  /// Reads until the line `text` (exactly).
  std::string untilLine(const std::string& text,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return until([&](const std::string& l) { return l == text; }, limit);
  }
  /// Reads until the next final reply and returns it.
  std::string finalReply(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return until([](const std::string& l) { return l.rfind("OK", 0) == 0 || l.rfind("ERR", 0) == 0; },
                 limit);
  }
  /// Whatever arrives within `quiet` (nothing is expected).
  std::string drain(std::chrono::milliseconds quiet) {
    until([](const std::string&) { return false; }, quiet);
    std::string rest = pending_;
    pending_.clear();
    return rest;
  }
  /// How many lines equal to `text` were received so far.
  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& l : lines) n += l == text ? 1 : 0;
    return n;
  }

  std::vector<std::string> lines;

 private:
  int fd_;
  std::string pending_;
};

/// The virtual drive of one test: its state directory inside the daemon's sandbox, its
/// programs first on the daemon's PATH, and its control command.
class VirtualDrive {
 public:
  /// The drives of the state directory: `writers` writers at 0,0,0, 0,1,0, ... and a reader
  /// after them. Autoload off and no pacing, every tray closed and empty.
  VirtualDrive(DaemonProcess& daemon, int writers) : state_(daemon.path("vdrive")) {
    std::filesystem::create_directories(state_);
    std::string drives;
    for (int i = 0; i <= writers; ++i) {
      drives += "0," + std::to_string(i) + ",0 " + (i < writers ? "writer" : "reader") +
                " 'KILN' '" + (i < writers ? "DVD+RW VD-10" : "DVD-ROM VD-20") +
                std::to_string(i) + "' '1.00' CD-R,CD-RW,DVD+R,DVD+RW\n";
    }
    writeFile(state_ + "/drives", drives);
    const char* path = std::getenv("PATH");
    daemon.setEnv("PATH=" + std::string(KILN_TOOLS_BIN) + ":" + daemon.path("bin") + ":" +
                  (path != nullptr ? path : "/usr/bin:/bin"));
    daemon.setEnv("KilnhostVdrive=" + state_);
    control("reset");
    control("set autoload off");
    control("set pace 0");
  }

  /// Runs `kiln-vdrive <args>` (fixed texts of the test) and returns what it printed;
  /// a failing command fails the test.
  std::string control(const std::string& args) const {
    std::string command = "KilnhostVdrive='" + state_ + "' '" KILN_TOOLS_BIN "/kiln-vdrive' " +
                          args + " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
      ADD_FAILURE() << "cannot run " << command;
      return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
  }
  /// The status lines of drive `address` (its line and the lines indented below it).
  std::string status(const std::string& address) const {
    std::string all = control("status");
    size_t at = all.find("\n" + address + " ");
    if (at == std::string::npos) return "";
    size_t end = all.find("\n", at + 1);
    while (end != std::string::npos && all.compare(end + 1, 2, "  ") == 0) {
      end = all.find("\n", end + 1);
    }
    return all.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  }

 private:
  std::string state_;
};

inline std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

}  // namespace drivedaemon
