/*
 * Sets up the ogg123 child and installs a check that collects the first bytes of the input until
 * the Vorbis header can be read. The check then settles once, by accepting or throwing, and
 * ignores later pieces.
 */
#include "media/OggToWAV.h"

#include <algorithm>
#include <memory>

#include "core/Exception.h"
#include "media/AudioInfo.h"
#include "core/Process.h"

namespace {

std::unique_ptr<Process> command(Log& log, const String& programPath) {
  auto process = std::make_unique<Process>(log, programPath.c_str());
  static const char* const kArguments[] = {"-d", "raw", "-f", "-", "-q", "-"};
  for (const char* arg : kArguments) process->addArg("%s", arg);
  return process;
}

}  // namespace

OggToWAV::OggToWAV(Log& log, const String& programPath, InputStream* input)
    : AudioToWAV(command(log, programPath), input) {
  setInputCheck([this](const char* data, int length) { checkStart(data, length); });
}

void OggToWAV::checkStart(const char* data, int length) {
  if (checked_) return;
  // The buffer never exceeds the search size, so the subtraction cannot wrap. With 4000 bytes
  // held, a piece of 500 adds only 96.
  size_t take = std::min(static_cast<size_t>(length), kHeaderSearchSize - start_.size());
  start_.append(data, take);
  OggInfo info;
  try {
    readOggIdentification(info, start_.data(), start_.size());
  } catch (const Exception&) {
    // No complete identification header yet: a later piece may complete it. Past the
    // search size the data is not refused here; ogg123 judges it as before.
    if (start_.size() >= kHeaderSearchSize) {
      checked_ = true;
      std::string().swap(start_);
    }
    return;
  }
  checked_ = true;
  // Swapping with an empty string frees the memory, which clear() need not do.
  std::string().swap(start_);
  if (info.sampleRate != 44100 || info.channels != 2) {
    throw Exception("Ogg Vorbis track is not 44.1 kHz stereo: %u Hz, %d channel%s",
                    static_cast<unsigned>(static_cast<uint32_t>(info.sampleRate)), info.channels,
                    info.channels == 1 ? "" : "s");
  }
}
