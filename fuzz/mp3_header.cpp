// The first MP3 frame header of an exported file, found by scanning
// a file holding the fuzzer's bytes, and the playing time computed from it.
#include "FuzzSupport.h"
#include "core/Exception.h"
#include "media/AudioToWAV.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::workDir() + "/track.mp3";
  if (!fuzz::writeBytes(path, data, size)) return 0;
  try {
    MP3Info info;
    AudioToWAV::readMP3Header(info, path.c_str());
    (void)info.playingTime();
  } catch (const Exception&) {
  }
  return 0;
}
