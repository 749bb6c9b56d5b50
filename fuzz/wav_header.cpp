// The WAV header of an exported file or an uploaded track: the canonical 44 bytes read from
// a file holding the fuzzer's bytes, and the playing time computed from it.
#include "FuzzSupport.h"
#include "core/Exception.h"
#include "media/AudioToWAV.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::workDir() + "/track.wav";
  if (!fuzz::writeBytes(path, data, size)) return 0;
  try {
    WAVInfo info;
    AudioToWAV::readWAVHeader(info, path.c_str());
    (void)info.playingTime();
    (void)info.isCDQuality();
  } catch (const Exception&) {
  }
  return 0;
}
