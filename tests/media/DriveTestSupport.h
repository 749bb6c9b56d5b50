// The drive code's unit tests: a private configuration naming a scripted cdrecord, and a
// recording fake of the connection (JobClient).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "media/Blank.h"
#include "media/Drives.h"
#include "media/JobClient.h"
#include "media/MediumInfo.h"
#include "server/SessionOptions.h"
#include "support/TempDir.h"

namespace drivetest {

/// The directory of the test process's configuration file.
std::string configDir();

/// A connection that records every line it was sent. `waitForCancel` answers from
/// `cancels` (false once they are used up) without waiting; the drive code's pauses are
/// recorded in `sleeps` instead of slept.
class FakeJobClient : public JobClient {
 public:
  FakeJobClient(int id = 7) : id_(id), drives_(10) {
    drives_.sleep = [this](int seconds) { sleeps.push_back(seconds); };
  }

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
  String clientUser() const override { return "Alice"; }
  String peer() const override { return "127.0.0.1"; }
  time_t startTime() const override { return 1700000000; }
  String nextChildLog() override { return String(configDir() + "/child." + std::to_string(++children)); }
  int writer() const override { return writer_; }
  void setWriter(int number) override { writer_ = number; }
  int reader() const override { return reader_; }
  void setReader(int number) override { reader_ = number; }
  MediumInfo& medium() override { return medium_; }
  SessionOptions& sessionOptions() override { return options_; }
  Session* openSession() override { return nullptr; }
  Drives& drives() override { return drives_; }
  void blankDisc(const String& type) override { Blank::runCdrecordBlank(*this, type); }

  /// "KIND text" of every line sent, in order.
  std::vector<std::string> lines;
  std::deque<bool> cancels;
  std::vector<int> waits;
  std::vector<int> sleeps;
  bool showCdrecord = false;
  int children = 0;

 private:
  void send(const char* kind, const String& text) {
    if (offline_) return;
    lines.push_back(std::string(kind) + " " + text.str());
  }

  int id_;
  bool offline_ = false;
  Drives drives_;
  int writer_ = -1;
  int reader_ = -1;
  MediumInfo medium_;
  SessionOptions options_;
};

/// A configuration with `writers` writers (addresses 0,0,0, 0,1,0, ...) driven by the
/// scripted cdrecord, whose answers live in `script`'s directory.
class DriveFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("FAKE_CDRECORD", answers_.path().c_str(), 1);
    configure("");
  }

  /// Rewrites the configuration file with `extra` lines after the drive settings, reads it.
  void configure(const std::string& extra, int writers = 2, int readers = 1) {
    std::ofstream out(configDir() + "/config", std::ios::trunc);
    if (extra.find("cdrecordPath=") == std::string::npos) {
      out << "cdrecordPath=" << KILN_FAKE_CDRECORD << "\n";
    }
    std::string list;
    for (int i = 0; i < writers; ++i) list += (i ? ";0," : "0,") + std::to_string(i) + ",0";
    if (writers > 0) out << "CDwriters=" << list << "\n";
    if (readers > 0) out << "CDROMs=1,0,0\n";
    out << "spoolDir=" << configDir() << "/spool\nlogDir=" << configDir() << "/log\n";
    out << "homeDir=" << configDir() << "\n";
    // A read keeps the values of keys the file does not name, so every test states the ones
    // the drive code reads.
    for (const char* key : {"waitForCD=10", "ejectOnReservation=true", "ejectOnDone=true", "simulation=false"}) {
      std::string name = std::string(key).substr(0, std::string(key).find('=') + 1);
      if (extra.find(name) == std::string::npos) out << key << "\n";
    }
    out << extra;
    out.close();
    theConfig.read();
    DeviceTables devices = theConfig.devices();
    devices.writerTypes.clear();
    for (int i = 0; i < writers; ++i) devices.writerTypes.push_back("VDRIVE CD-RW " + std::to_string(i));
    theConfig.setDevices(devices);
  }

  /// Makes the `n`-th call (0: every call without a numbered answer) of `action` print `text`
  /// and exit with `rc`.
  void answer(const std::string& action, const std::string& text, int rc = 0, int n = 0) {
    std::string name = answers_ / (n > 0 ? action + "." + std::to_string(n) : action);
    writeFile(name, text);
    writeFile(name + ".rc", std::to_string(rc) + "\n");
  }

  /// The argument lists cdrecord was called with, one per call.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(answers_ / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  /// How often `action` was called.
  int callsOf(const std::string& flag) const {
    int n = 0;
    for (const std::string& call : calls()) {
      if ((" " + call + " ").find(" " + flag) != std::string::npos) ++n;
    }
    return n;
  }

  TempDir answers_;
};

/// TEST UNIT READY that finds a disc, and one that finds an empty closed tray.
inline const char* kDiscPresent =
    "Executing 'test unit ready' command on Bus 0 Target 0, Lun 0 timeout 40s\n"
    "CDB:  00 00 00 00 00 00\n"
    "cmd finished after 0.001s timeout 40s\n";
inline const char* kTrayClosedEmpty =
    "Executing 'test unit ready' command on Bus 0 Target 0, Lun 0 timeout 40s\n"
    "CDB:  00 00 00 00 00 00\n"
    "status: 0x2 (CHECK CONDITION)\n"
    "Sense Key: 0x2 Not Ready, Segment 0\n"
    "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0\n"
    "cmd finished after 0.001s timeout 40s\n";
inline const char* kBecomingReady =
    "CDB:  00 00 00 00 00 00\n"
    "Sense Key: 0x2 Not Ready, Segment 0\n"
    "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0\n"
    "cmd finished after 0.001s timeout 40s\n";

}  // namespace drivetest
