// The drive code's unit tests: a configuration of each test's own naming a scripted cdrecord,
// and a recording fake of the connection (JobClient).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "core/Log.h"
#include "jobs/Blank.h"
#include "jobs/Drives.h"
#include "jobs/JobClient.h"
#include "media/MediumInfo.h"
#include "jobs/SessionOptions.h"
#include "support/ScriptedCdrecord.h"
#include "support/TempDir.h"
#include "support/TestClock.h"

namespace drivetest {

/// A connection that records every line it was sent; its configuration is whatever `config`
/// holds when a job asks (the fixture builds a fresh one for each `configure`), its log is
/// `log`, and its child programs' logs go to `childLogDir`. `waitForCancel` answers from
/// `cancels` (false once they are used up) without waiting; the drive code's pauses are
/// recorded in `sleeps` instead of slept.
class FakeJobClient : public JobClient {
 public:
  FakeJobClient(const std::unique_ptr<Config>& config, Log& log, std::string childLogDir,
                int id = 7)
      : config_(config),
        log_(log),
        childLogDir_(std::move(childLogDir)),
        id_(id),
        drives_(10, clock_, log) {}

  int queueId() const override { return id_; }
  void tellClient(const String& text) override { send("HINT", text); }
  bool waitForCancel(int seconds) override {
    waits.push_back(seconds);
    if (cancels.empty()) return false;
    bool cancel = cancels.front();
    cancels.pop_front();
    return offline_ ? false : cancel;
  }
  void hint(const String& text) override { send("HINT", text); }
  void info(const String& text) override { send("INFO", text); }
  void toolLine(const char* kind, const String& text) override {
    if (std::string(kind) == "CDRECORD" && !showCdrecord) return;
    send(kind, text);
  }
  void goOffline() override {
    send("OK", "burning offline");
    offline_ = true;
  }
  bool isOffline() const override { return offline_; }
  String user() const override { return "alice"; }
  String holderName() const override { return "Alice"; }
  String peer() const override { return "127.0.0.1"; }
  time_t startTime() const override { return 1700000000; }
  String nextChildLog() override {
    return String(childLogDir_ + "/child." + std::to_string(++children));
  }
  int writer() const override { return writer_; }
  void setWriter(int number) override { writer_ = number; }
  int reader() const override { return reader_; }
  void setReader(int number) override { reader_ = number; }
  MediumInfo& medium() override { return medium_; }
  SessionOptions& sessionOptions() override { return options_; }
  Session* openSession() override { return nullptr; }
  Drives& drives() override { return drives_; }
  const Config& config() const override { return *config_; }
  Log& log() const override { return log_; }
  void blankDisc(const String& type) override { Blank::runCdrecordBlank(*this, type); }

  /// "KIND text" of every line sent, in order.
  std::vector<std::string> lines;
  std::deque<bool> cancels;
  std::vector<int> waits;
  TestClock clock_;
  /// The drive code's pauses, in seconds.
  std::vector<int>& sleeps = clock_.sleeps;
  bool showCdrecord = false;
  int children = 0;

 private:
  void send(const char* kind, const String& text) {
    if (offline_) return;
    lines.push_back(std::string(kind) + " " + text.str());
  }

  const std::unique_ptr<Config>& config_;
  Log& log_;
  std::string childLogDir_;
  int id_;
  bool offline_ = false;
  Drives drives_;
  int writer_ = -1;
  int reader_ = -1;
  MediumInfo medium_;
  SessionOptions options_{4};
};

/// A configuration with `writers` writers (addresses 0,0,0, 0,1,0, ...) and `readers`
/// readers driven by the scripted cdrecord, in a directory of the test's own.
class DriveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SCRIPTED_CDRECORD", cdrecord_.dir().c_str(), 1);
    configure("");
  }

  /// The directory of the configuration file and the child programs' logs.
  std::string configDir() const { return dir_.path(); }

  /// Writes the configuration file with `extra` lines after the drive settings and builds a
  /// fresh configuration on it.
  void configure(const std::string& extra, int writers = 2, int readers = 1) {
    std::ofstream out(configDir() + "/config", std::ios::trunc);
    if (extra.find("cdrecordPath=") == std::string::npos) {
      out << "cdrecordPath=" << ScriptedCdrecord::kScript << "\n";
    }
    std::string list;
    for (int i = 0; i < writers; ++i) list += (i ? ";0," : "0,") + std::to_string(i) + ",0";
    if (writers > 0) out << "CDwriters=" << list << "\n";
    if (readers > 0) out << "CDROMs=1,0,0\n";
    out << "spoolDir=" << configDir() << "/spool\nlogDir=" << configDir() << "/log\n";
    out << "homeDir=" << configDir() << "\n";
    out << extra;
    out.close();
    config_ = std::make_unique<Config>(log_, String(configDir() + "/config"));
    config_->read();
    DeviceTables devices = config_->devices();
    devices.writerTypes.clear();
    for (int i = 0; i < writers; ++i) {
      devices.writerTypes.push_back("VDRIVE CD-RW " + std::to_string(i));
    }
    config_->setDevices(devices);
  }

  /// The configuration of the last `configure`.
  Config& config() { return *config_; }

  void answer(const std::string& action, const std::string& text, int rc = 0, int n = 0) {
    cdrecord_.answer(action, text, rc, n);
  }
  std::vector<std::string> calls() const { return cdrecord_.calls(); }
  int callsOf(const std::string& flag) const { return cdrecord_.callsOf(flag); }

  TempDir dir_;
  /// The log the test's objects write to; closed unless a test opens it.
  Log log_;
  std::unique_ptr<Config> config_;
  ScriptedCdrecord cdrecord_;
};

inline const char* kDiscPresent = ScriptedCdrecord::kDiscPresent;
inline const char* kTrayClosedEmpty = ScriptedCdrecord::kTrayClosedEmpty;
inline const char* kBecomingReady = ScriptedCdrecord::kBecomingReady;

}  // namespace drivetest
