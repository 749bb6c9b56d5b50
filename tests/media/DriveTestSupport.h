// The drive code's unit tests: a configuration of each test's own naming a scripted
// cdrecord.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "core/Log.h"
#include "support/ScriptedCdrecord.h"
#include "support/TempDir.h"

namespace drivetest {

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
