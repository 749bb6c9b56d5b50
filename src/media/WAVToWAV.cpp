/*
 * Builds the resampler's command line and passes the process to the `AudioToWAV` base.
 */
#include "media/WAVToWAV.h"

#include <memory>

#include "core/Process.h"

namespace {

std::unique_ptr<Process> command(Log& log, const String& programPath) {
  auto process = std::make_unique<Process>(log, programPath.c_str());
  // Order matters: sox applies format options to the file named next, so ".wav" describes the
  // first "-", the rest the second.
  static const char* const kArguments[] = {"-t",    ".wav", "-",  "-t", ".raw", "-r",
                                           "44100", "-b",   "16", "-c", "2",    "-"};
  for (const char* arg : kArguments) process->addArg("%s", arg);
  return process;
}

}  // namespace

WAVToWAV::WAVToWAV(Log& log, const String& programPath, InputStream* input)
    : AudioToWAV(command(log, programPath), input) {}
