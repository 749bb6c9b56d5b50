/*
 * Hands the base class an mpg123 process with its arguments already set; rate and channels are
 * forced by them, so no check of the input is installed.
 */
#include "media/MP3ToWAV.h"

#include <memory>

#include "core/Process.h"

namespace {

std::unique_ptr<Process> command(Log& log, const String& programPath) {
  auto process = std::make_unique<Process>(log, programPath.c_str());
  static const char* const kArguments[] = {"-q", "-r", "44100", "-s", "--stereo", "-"};
  for (const char* arg : kArguments) process->addArg("%s", arg);
  return process;
}

}  // namespace

MP3ToWAV::MP3ToWAV(Log& log, const String& programPath, InputStream* input)
    : AudioToWAV(command(log, programPath), input) {}
