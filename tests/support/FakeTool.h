// Fake external programs for tests: each answers a fixed set of command lines with fixed
// output and exit status, in the forms the real programs print.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TempDir.h"

#ifndef KILN_FAKE_TOOL_BINARY
#error "KILN_FAKE_TOOL_BINARY must name the kiln-fake-tool executable"
#endif

/// One command line a fake tool answers.
struct FakeAnswer {
  /// The arguments joined by single blanks ("-scanbus", "dev=0,0,0 -inq"); "*" answers any.
  std::string args;
  /// What it prints (on standard output); "@HOME@" stands for its environment's HOME.
  std::string output;
  int status = 0;
};

/// Puts a fake tool at `path`: a copy of kiln-fake-tool with mode `mode`, answering as
/// `answers` say, which it finds in `answersDir` by its name (so `answersDir` must be the
/// environment's "KILN_FAKE_TOOLS" for whoever runs it). Fakes of the same name share their
/// answers.
inline void writeFakeTool(const std::string& answersDir, const std::string& path,
                          const std::vector<FakeAnswer>& answers, mode_t mode = 0755) {
  std::filesystem::create_directories(answersDir);
  std::string name = std::filesystem::path(path).filename().string();
  std::string records;
  for (const FakeAnswer& a : answers) {
    records += a.args + "\n" + std::to_string(a.status) + "\n" +
               std::to_string(a.output.size()) + "\n" + a.output;
  }
  writeFile(answersDir + "/" + name + ".answers", records);
  std::filesystem::copy_file(KILN_FAKE_TOOL_BINARY, path,
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod(path.c_str(), mode);
}

/// A bus scan with the YAMAHA writer at 0,0,0 and the TOSHIBA reader at 0,1,0, the way
/// cdrecord prints it (tab-indented, vendor, product and revision in quotes).
inline std::string yamahaToshibaScan() {
  return "scsibus0:\n"
         "\t0,0,0\t  0) 'YAMAHA  ' 'CRW2100E        ' '1.0H' Removable CD-ROM\n"
         "\t0,1,0\t  1) 'TOSHIBA ' 'DVD-ROM SD-M1612' '1004' Removable CD-ROM\n"
         "\t0,2,0\t  2) *\n";
}

/// The inquiry of a writer in cdrecord's form.
inline std::string inquiry(const std::string& vendor, const std::string& product,
                           const std::string& revision) {
  return "Device type    : Removable CD-ROM\n"
         "Version        : 0\n"
         "Response Format: 2\n"
         "Capabilities   :\n"
         "Vendor_info    : '" + vendor + "'\n"
         "Identifikation : '" + product + "'\n"
         "Revision       : '" + revision + "'\n"
         "Device seems to be: Generic mmc CD-RW.\n";
}

/// A cdrecord that reports a version, knows "gracetime=#", and sees the YAMAHA writer and
/// the TOSHIBA reader; the YAMAHA answers its inquiry.
inline std::vector<FakeAnswer> fakeCdrecordAnswers() {
  return {
      {"-version",
       "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd \n"
       "Wodim 1.1.11\n"},
      {"-help",
       "Usage: wodim [options] track1...trackn\n"
       "\tgracetime=#\tset the grace time before starting to write to #.\n"},
      {"-scanbus", yamahaToshibaScan()},
      {"dev=0,0,0 -inq", inquiry("YAMAHA  ", "CRW2100E        ", "1.0H")},
  };
}

/// The programs a daemon with `simulation=true` needs to pass its checks, as fakes in
/// `bin` (answers in `answersDir`): cdrecord-dummy (above), growisofs-dummy,
/// dvd+rw-format-dummy, and our own setScheduler and Kilncheck with Kilncheck-dummy beside it.
inline void writeFakeVirtualDrive(const std::string& answersDir, const std::string& bin) {
  writeFakeTool(answersDir, bin + "/cdrecord-dummy", fakeCdrecordAnswers());
  writeFakeTool(answersDir, bin + "/growisofs-dummy",
                {{"--version", "* growisofs by <appro@fy.chalmers.se>, version 7.1,\n"}});
  for (const char* name : {"dvd+rw-format-dummy", "setScheduler", "Kilncheck", "Kilncheck-dummy"}) {
    writeFakeTool(answersDir, bin + "/" + name, {{"*", ""}});
  }
}
