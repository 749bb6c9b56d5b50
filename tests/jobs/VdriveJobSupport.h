// The jobs run in the test's own process against the virtual drive: a configuration naming
// the drive's programs, a session of files on the spool and the disc read back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "JobTestSupport.h"
#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "storage/Session.h"
#include "storage/Store.h"
#include "support/CommandOutput.h"
#include "support/Vdrive.h"

namespace jobtest {

/// A writer 0,0,0 (/dev/scd0) and a reader 0,1,0 (/dev/scd1) of a virtual drive of the
/// test's own, at pace 0 and with autoload on; the configuration names the drive's programs
/// directly, so nothing runs in simulation mode.
class VdriveJobFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KilnhostVdrive", drive_.dir().c_str(), 1);
    configure({});
  }
  void TearDown() override {
    session_.reset();
    store_.reset();
    ::unsetenv("KilnhostVdrive");
  }

  /// Writes the configuration with `lines` after the standard ones (the virtual drive's
  /// programs, no ejects, the image on the fly) and builds it, with the drives as the bus
  /// scan finds them.
  void configure(const std::vector<std::string>& lines) {
    session_.reset();
    store_.reset();
    const std::string bin = Vdrive::toolsBin();
    std::filesystem::create_directories(dir_ / "spool");
    std::ofstream out(dir_ / "config", std::ios::trunc);
    out << "CDwriters=0,0,0\nCDROMs=0,1,0\n"
        << "cdrecordPath=" << bin << "/cdrecord-dummy\n"
        << "cdrdaoPath=" << bin << "/cdrdao-dummy\n"
        << "growisofsPath=" << bin << "/growisofs-dummy\n"
        << "DVDplusRW_formatPath=" << bin << "/dvd+rw-format-dummy\n"
        << "verifyPath=" << bin << "/Kilncheck-dummy\n"
        << "mkisofsPath=" << bin << "/mkisofs-vdrive\n"
        << "mkisofsArgs=-input-charset utf-8\n"
        << "spoolDir=" << dir_ / "spool"
        << "\nlogDir=" << dir_ / "log"
        << "\nhomeDir=" << dir_.path() << "\nexportDir=" << dir_ / "export"
        << "\n"
        << "waitForCD=1\nejectOnDone=false\nejectOnReservation=false\n";
    for (const std::string& line : lines) out << line << "\n";
    out.close();
    config_ = std::make_unique<Config>(log_, String(dir_ / "config"));
    config_->read();
    DeviceTables devices = config_->devices();
    devices.writerTypes = {String("VDRIVE DVD-RW 1.0")};
    devices.writerInquired = {true};
    devices.writerRawDevices = {String("/dev/scd0")};
    devices.readerNames = {String("VDRIVE CD-ROM")};
    devices.readerRawDevices = {String("/dev/scd1")};
    config_->setDevices(devices);
    store_ = std::make_unique<Store>(*config_, log_);
  }

  /// Opens the session "disc" afresh with a data track of `files` (path below the track, contents)
  /// and makes it the request's.
  Session& sessionOf(const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string dir = dir_ / "spool/disc";
    session_.reset();
    std::filesystem::remove_all(dir);
    session_ = std::make_unique<Session>(log_, *store_, 1, String("disc"), String(dir));
    for (const auto& [path, data] : files) writeTrackFile(path, data);
    client.request.session = session_.get();
    return *session_;
  }
  /// Writes a file of the session's data track.
  void writeTrackFile(const std::string& path, const std::string& data) const {
    std::filesystem::path file = std::filesystem::path(dir_ / "spool/disc/track01") / path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
  }

  /// The disc image of the writer, and one of its files by its Rock Ridge path.
  std::string writerImage() const { return drive_.discImage("0,0,0"); }
  static std::string isoFile(const std::string& image, const std::string& path) {
    return commandOutput("isoinfo -R -i '" + image + "' -x '" + path + "' 2>/dev/null");
  }
  /// The message of what `f` throws, or "" when nothing is thrown.
  template <typename F>
  static std::string failureOf(F f) {
    try {
      f();
    } catch (const Exception& e) {
      return e.message.str();
    }
    return "";
  }
  /// Whether the reporter sent `line`.
  bool sent(const std::string& line) const {
    return std::find(client.lines.begin(), client.lines.end(), line) != client.lines.end();
  }

  Vdrive drive_;
  TempDir dir_;
  Log log_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Session> session_;
  JobHarness client{config_, log_};
};

}  // namespace jobtest
