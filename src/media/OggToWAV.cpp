#include "media/OggToWAV.h"

#include <memory>

#include "media/Process.h"

namespace {

std::unique_ptr<Process> command(const String& programPath) {
  auto process = std::make_unique<Process>(programPath.c_str());
  static const char* const kArguments[] = {"-d", "raw", "-f", "-", "-q", "-"};
  for (const char* arg : kArguments) process->addArg("%s", arg);
  return process;
}

}  // namespace

OggToWAV::OggToWAV(const String& programPath, InputStream* input)
    : AudioToWAV(command(programPath), input) {}
