// Runs a shell command line of a test and gives back what it printed.
#pragma once

#include <cstdio>
#include <string>

/// Standard output of `command` run by the shell (empty when it cannot be started).
inline std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}
