// The jobs' unit tests: a recording connection standing in for the client's, and the job it
// serves built on the fixture's configuration.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "config/Config.h"
#include "core/Log.h"
#include "jobs/ClientConnection.h"
#include "jobs/Drives.h"
#include "jobs/Job.h"
#include "media/DriveTestSupport.h"
#include "support/TestClock.h"

namespace jobtest {

/// A connection that records every line it was sent. `waitForCancel` answers from `cancels`
/// (false once they are used up) without waiting.
class RecordingConnection : public ClientLines {
 public:
  explicit RecordingConnection(int id = 7) : id_(id) {}

  int queueId() const override { return id_; }
  void tellClient(const String& text) override { send("HINT", text); }
  bool waitForCancel(int seconds) override {
    waits.push_back(seconds);
    if (cancels.empty()) return false;
    bool cancel = cancels.front();
    cancels.pop_front();
    return offline_ ? false : cancel;
  }
  void toClient(const char* kind, const String& text) override {
    if (std::string(kind) == "CDRECORD" && !showCdrecord) return;
    send(kind, text);
  }
  void OK(const char* fmt, ...) override __attribute__((format(printf, 2, 3))) {
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    send("OK", String(text));
  }
  void goOffline() override { offline_ = true; }
  bool isOffline() const override { return offline_; }

  /// "KIND text" of every line sent, in order.
  std::vector<std::string> lines;
  std::deque<bool> cancels;
  std::vector<int> waits;
  bool showCdrecord = false;

 private:
  void send(const char* kind, const String& text) {
    if (offline_) return;
    lines.push_back(std::string(kind) + " " + text.str());
  }

  int id_;
  bool offline_ = false;
};

/// The connection of a test's jobs: the recording connection, the reporter over it, the drives it
/// holds, the request of its next job and the drive tables. Its configuration is whatever `config`
/// holds when `job` is called (the fixture builds a fresh one for each `configure`); the drive
/// code's pauses are recorded in `sleeps` instead of slept.
class JobHarness : public RecordingConnection {
  const std::unique_ptr<Config>& config_;
  Log& log_;

 public:
  JobHarness(const std::unique_ptr<Config>& config, Log& log, int id = 7)
      : RecordingConnection(id),
        config_(config),
        log_(log),
        reporter(*this),
        drives(10, clock_, log) {
    request.options = SessionOptions(4);
    request.userName = String("alice");
    request.clientUserName = String("alice");
    request.holderName = String("Alice");
    request.peerName = String("127.0.0.1");
    request.connectionStart = 1700000000;
  }

  /// A job of the request as it is now, on the current configuration. Each job made lives
  /// as long as the harness, so a reservation made on one stays valid.
  Job& job() {
    return jobs_.emplace_back(JobServices{*config_, log_, drives, statistics}, request, reporter,
                              held);
  }

  /// What the jobs talk back through: the recording connection.
  JobReporter reporter;
  JobRequest request;
  HeldDrives held;
  TestClock clock_;
  Drives drives;
  /// The drive code's pauses, in seconds.
  std::vector<int>& sleeps = clock_.sleeps;
  Statistics* statistics = nullptr;

 private:
  std::deque<Job> jobs_;
};

}  // namespace jobtest
