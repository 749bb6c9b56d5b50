// A "mail" program of our own, first on PATH while the object lives: it records its
// arguments (one a line) and its standard input, counts its calls, and ends with a chosen
// status.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "support/TempDir.h"

class MailStandIn {
 public:
  explicit MailStandIn(int exitStatus = 0) {
    writeFile(dir_ / "mail",
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                  dir_ / "args" +
                  "'\n"
                  "cat >> '" +
                  dir_ / "stdin" +
                  "'\n"
                  "echo call >> '" +
                  dir_ / "calls" +
                  "'\n"
                  "exit " +
                  std::to_string(exitStatus) + "\n");
    ::chmod((dir_ / "mail").c_str(), 0755);
    const char* old = std::getenv("PATH");
    oldPath_ = old ? old : "";
    ::setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
  ~MailStandIn() { ::setenv("PATH", oldPath_.c_str(), 1); }
  MailStandIn(const MailStandIn&) = delete;
  MailStandIn& operator=(const MailStandIn&) = delete;

  /// Arguments of every call, one a line.
  std::string args() const { return readFile(dir_ / "args"); }
  /// Standard input of every call.
  std::string input() const { return readFile(dir_ / "stdin"); }
  /// How often it ran.
  int calls() const {
    std::istringstream in(readFile(dir_ / "calls"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::string oldPath_;
};
