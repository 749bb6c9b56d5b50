/*
 * Finds the samples in a WAV file and builds the header for a new one. read() goes from chunk to
 * chunk until it meets the samples and sets the offset and length only on success; header()
 * produces the layout read() accepts, with the samples at byte 44.
 */
#include "AudioFile.h"

#include <unistd.h>

#include <cstring>

namespace vdrive {

namespace {

// The top byte is widened before its shift, since as an int a value of 0x80 or more would reach
// the sign bit.
uint32_t le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

std::string AudioFile::read(int fd, int64_t fileSize) {
  unsigned char head[12];
  if (::pread(fd, head, 12, 0) != 12 || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0) {
    return "not a WAV file";
  }
  bool haveFormat = false;
  int64_t at = 12;
  while (at + 8 <= fileSize) {
    unsigned char chunk[8];
    if (::pread(fd, chunk, 8, at) != 8) break;
    uint32_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      unsigned char fmt[16];
      if (size < 16 || ::pread(fd, fmt, 16, at + 8) != 16) return "short format chunk";
      if (le16(fmt) != 1 || le16(fmt + 2) != 2 || le32(fmt + 4) != 44100 || le16(fmt + 14) != 16) {
        return "not 44.1 kHz 16-bit stereo PCM";
      }
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) return "data before the format chunk";
      dataOffset = at + 8;
      // The chunk may claim more than the file holds, so the length is cut at the file's end.
      dataBytes = std::min<int64_t>(size, fileSize - dataOffset);
      return {};
    }
    at += 8 + size + (size & 1);
  }
  return "no data chunk";
}

std::string AudioFile::header(int64_t bytes) {
  auto le32s = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  auto le16s = [](uint16_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
  };
  // The RIFF size leaves out its own first 8 bytes: 1000 bytes of samples give 1036 in a file of
  // 1044.
  return "RIFF" + le32s(static_cast<uint32_t>(36 + bytes)) + "WAVEfmt " + le32s(16) + le16s(1) +
         le16s(2) + le32s(44100) + le32s(44100 * 4) + le16s(4) + le16s(16) + "data" +
         le32s(static_cast<uint32_t>(bytes));
}

}  // namespace vdrive
