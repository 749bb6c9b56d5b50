// The Vorbis identification header and the last pages of an Ogg file, read from
// a file holding the fuzzer's bytes, and the playing time computed from it.
#include "FuzzSupport.h"
#include "core/Exception.h"
#include "media/AudioToWAV.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::workDir() + "/track.ogg";
  if (!fuzz::writeBytes(path, data, size)) return 0;
  try {
    OggInfo info;
    AudioToWAV::readOggHeader(info, path.c_str());
    (void)info.playingTime();
    OggInfo fromMemory;
    AudioToWAV::readOggIdentification(fromMemory, reinterpret_cast<const char*>(data), size);
  } catch (const Exception&) {
  }
  return 0;
}
