// cdrecord-dummy: the cdrecord of the virtual drive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Bus.h"
#include "ScsiTrace.h"

namespace vdrive {

/// Takes cdrecord's command line (bus scan, inquiry, ATIP, table of contents, multi-session
/// information, eject, load, blank, data and audio writes) and answers as cdrecord does on a
/// real drive, reading and changing the virtual drive's state.
class Cdrecord {
 public:
  explicit Cdrecord(std::vector<std::string> args);
  /// Runs the command line; returns the exit status. Throws Failure for a bad command line or
  /// a failed command.
  int run();

 private:
  struct Source {
    bool audio = false;
    std::string path;  ///< "-" for standard input
    bool isosize = false;
    int64_t tsize = -1;     ///< bytes announced with tsize=, -1 when none
    int64_t padBlocks = 0;  ///< padsize= in blocks
    int64_t bytes = -1;     ///< bytes of data to read, -1 until the input ends
    int64_t offset = 0;     ///< where the data starts in the file (after a WAV header)
    int fd = -1;
  };

  void parse();
  int scanbus();
  int inquiry();
  int atip();
  int toc();
  int msinfo();
  int eject();
  int load();
  int blank();
  int write();

  /// Autoloads, checks that a medium is ready (using up becoming-ready and no-disc faults) and
  /// returns the state; fails with "No disk / Wrong disk!" otherwise. Holds no lock after.
  DriveState readyDrive();
  void openSources(std::vector<Source>& sources);
  void printInquiry(const DriveInfo& info) const;
  void printAtip(const DriveState& state, bool unknown) const;
  void printCapacity(const DriveState& state, int64_t blocks) const;
  int speedFor(const DriveState& state) const;
  [[noreturn]] void failWith(const ScsiCommand& command, const Sense& sense,
                             const std::string& message) const;

  std::vector<std::string> args_;
  Bus bus_;
  int drive_ = -1;
  std::string dev_;
  bool verbose_ = false, trace_ = false;
  bool inq_ = false, scanbus_ = false, atip_ = false, toc_ = false, msinfo_ = false;
  bool eject_ = false, load_ = false, version_ = false, help_ = false;
  bool dummy_ = false, multi_ = false, dao_ = false, pad_ = false, waiti_ = false;
  std::string blank_;
  int speed_ = -1;
  int gracetime_ = 9;
  std::vector<Source> sources_;
};

}  // namespace vdrive
