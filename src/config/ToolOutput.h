// What one run of an external program printed, for the checks that read a tool's answer.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "core/String.h"

class Log;

/// The lines of one run of a program (standard output and error merged) and its result code
/// (`Process::getResult`: 0..255 the exit status, 128 when it could not be executed).
struct ToolOutput {
  /// Seconds a check waits for a line before it gives the program up.
  static constexpr int kLineTimeoutSeconds = 60;

  /// Runs `program` with `args` (no shell) to its end, the process writing to `log`. A
  /// program that says nothing for `kLineTimeoutSeconds` is ended and reported as
  /// "<program> <args> did not answer".
  static ToolOutput run(Log& log, const String& program, std::initializer_list<std::string> args);

  std::vector<std::string> lines;
  int result = -1;
};
