// Writing a session to a DVD+RW with growisofs, formatting it with dvd+rw-format, and
// blanking it.
#pragma once

#include <ctime>

#include "core/DriveState.h"
#include "core/String.h"

class Config;
class Job;
class DriveStatus;
class Process;

/// The DVD+RW jobs of one connection, for its writer. A DVD+RW has no sessions of its own:
/// growisofs either starts a new file system on it ("-Z") or lets mkisofs carry the one on
/// it over into a grown one ("-M").
class DVDWriter {
 public:
  /// Seconds growisofs and dvd+rw-format may stay silent before the run is given up.
  static constexpr int kLineTimeout = 120;
  /// Times growisofs runs at most in one `writeDVD`.
  static constexpr int kAttempts = 3;

  /// Throws "<type> does not seem to be a DVD+RW writer" (the first writer's type text)
  /// unless the inquiry at start-up succeeded for the first configured writer: whether DVD
  /// media can be chosen.
  static void checkWriter(const Config& config);

  /// `commandStart` is when the command began (for the preparer text of the file system).
  DVDWriter(Job& job, time_t commandStart, int lineTimeout = kLineTimeout);

  /// Writes the open session: a tree is measured first (`ImageStep::run`, which fails
  /// when mkisofs would leave anything out), then formats when asked and runs `growisofs`. A
  /// failure counts as an attempt and is retried when growisofs could not open the device, when the
  /// disc was to be started afresh anyway (blank TOC, or found blank before: it is formatted
  /// first), or when the table of contents shows a blank disc (the next run starts a new
  /// file system). Any other failure passes on at once ("disc is not a DVD" among them);
  /// after the third counted attempt the last failure passes on.
  void writeDVD();
  /// One growisofs run writing the session's tree (with the mkisofs arguments of the session)
  /// or its image file, with progress lines and the capacity at the end. Fails with "unable
  /// to open <device>", "disc is not a DVD", growisofs's sense line, "growisofs timeout", or
  /// "growisofs failed"
  /// for any non-zero exit status.
  void growisofs();
  /// One dvd+rw-format run on the writer's device file; the disc then counts as fresh.
  /// Fails with "run_DVDplusRW_format timeout", "disc is not a DVD" or, for any other
  /// non-zero exit status, "dvd+rw-format failed".
  void run_DVDplusRW_format();
  /// Blanks the DVD+RW: "all" overwrites it with zeros, any other type writes an empty file
  /// system from a private empty directory below `homeDir`. Fails like `growisofs`.
  void blank(const String& type);

 private:
  DriveStatus& startRun(DriveState state);
  /// Reads a DVD tool's lines until their end and returns its result code; `line`
  /// interprets each. A tool silent for `lineTimeout_` is terminated: `timeoutText` fails.
  template <typename Interpret>
  int readLines(Process& process, const char* timeoutText, Interpret line);
  void finishGrowisofs(int result);
  bool laserOff() const;

  Job& job_;
  time_t commandStart_;
  int lineTimeout_;
  /// The disc turned out blank or was formatted: the next growisofs run starts it afresh.
  bool freshDisc_ = false;
};
