// The header readers of AudioToWAV. Every read is checked against the end of the file, so a
// truncated or hostile file ends in one of the readers' failures, never in a read past it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/Exception.h"
#include "core/FileIO.h"
#include "media/AudioToWAV.h"

namespace {

// Bytes from the end of an Ogg file where the scan for its last pages starts.
constexpr int64_t kOggTailSize = 16384;

// The file of one reader, closed on every way out. Only regular files are opened: a FIFO
// among the exported files must not block the connection.
class ReadFile {
 public:
  explicit ReadFile(const char* path) {
    int fd = openRegularFile(path);
    file_ = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    if (file_ == nullptr) {
      if (fd >= 0) ::close(fd);
      throw Exception(emptyString + "Cannot open " + path);
    }
  }
  ~ReadFile() { std::fclose(file_); }
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;

  FILE* get() const { return file_; }
  /// Next byte (0..255) or EOF.
  int next() { return std::getc(file_); }
  /// Size of the open file, 0 when it cannot be told.
  int64_t size() const {
    struct stat st;
    return ::fstat(fileno(file_), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  }

 private:
  FILE* file_ = nullptr;
};

int32_t readLE16(const unsigned char* at) { return at[0] | (at[1] << 8); }

uint32_t readLE32(const unsigned char* at) {
  return uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) |
         (uint32_t{at[3]} << 24);
}

// Bytes of a buffer read like a file: `next` gives each byte, then EOF.
class ReadBuffer {
 public:
  ReadBuffer(const char* data, size_t size) : data_(data), size_(size) {}
  int next() { return position_ < size_ ? static_cast<unsigned char>(data_[position_++]) : EOF; }

 private:
  const char* data_;
  size_t size_;
  size_t position_ = 0;
};

// Little-endian number of `bytes` bytes; false when the source ends first. `Source` is
// ReadFile or ReadBuffer.
template <typename Source>
bool readLE(Source& file, int bytes, uint64_t& value) {
  value = 0;
  for (int i = 0; i < bytes; ++i) {
    int c = file.next();
    if (c == EOF) return false;
    value |= uint64_t{static_cast<unsigned char>(c)} << (8 * i);
  }
  return true;
}

// Reads on until `pattern` (of `length` bytes, whose first byte occurs nowhere else in it)
// has gone by; false at the end of the source.
template <typename Source>
bool skipPast(Source& file, const char* pattern, int length) {
  int matched = 0;
  while (matched < length) {
    int c = file.next();
    if (c == EOF) return false;
    if (c == static_cast<unsigned char>(pattern[matched])) {
      ++matched;
    } else {
      matched = c == static_cast<unsigned char>(pattern[0]) ? 1 : 0;
    }
  }
  return true;
}

// MPEG audio bit rates in kbit/s by version (MPEG-1, MPEG-2), layer (1 to 3) and bit-rate
// index 1 to 14; index 0, free format, is counted as 1 kbit/s.
constexpr int kBitRates[2][3][15] = {
    {{1, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {1, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {1, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{1, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {1, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {1, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};

constexpr int32_t kSampleRates[2][4] = {{44100, 48000, 32000, -1}, {22050, 24000, 16000, -1}};

int bitRate(int version, int layer, int index) {
  // The reserved layer value has no table of its own; layer 3, by far the most common in
  // files called MP3, gives such a file a plausible playing time.
  int row = layer == 0 ? 2 : layer - 1;
  return kBitRates[version - 1][row][index];
}

// The Vorbis identification header, wherever it starts in `source`: the Vorbis version,
// channel count and sample rate go into `info`. Throws what `readOggHeader` throws for it.
template <typename Source>
void readVorbisIdentification(Source& source, OggInfo& info) {
  if (!skipPast(source, "\x01vorbis", 7)) throw Exception("no Vorbis identification header");

  uint64_t version;
  if (!readLE(source, 4, version)) throw Exception("Unexpected end of input stream");
  // Only version 0 exists; the field is unsigned, so every other value is unknown.
  if (version != 0) {
    throw Exception("unknown vorbis_version %llu", static_cast<unsigned long long>(version));
  }
  info.vorbisVersion = 0;
  uint64_t channels;
  uint64_t sampleRate;
  if (!readLE(source, 1, channels) || !readLE(source, 4, sampleRate)) {
    throw Exception("Unexpected end of input stream");
  }
  info.channels = static_cast<int32_t>(channels);
  info.sampleRate = static_cast<int32_t>(static_cast<uint32_t>(sampleRate));
}

}  // namespace

void AudioToWAV::readWAVHeader(WAVInfo& info, const char* path) {
  ReadFile file(path);
  unsigned char header[kHeaderSize];
  if (std::fread(header, 1, sizeof header, file.get()) != sizeof header ||
      std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) {
    throw Exception("is not a WAV");
  }
  info.format = readLE16(header + 20);
  if (info.format != 1) throw Exception("has an invalid format");
  info.channels = readLE16(header + 22);
  info.sampleRate = static_cast<int32_t>(readLE32(header + 24));
  info.bytesPerSecond = static_cast<int32_t>(readLE32(header + 28));
  info.blockAlignment = readLE16(header + 32);
  info.dataSize = static_cast<int32_t>(readLE32(header + 40));
}

void AudioToWAV::readMP3Header(MP3Info& info, const char* path) {
  ReadFile file(path);
  info.headerOffset = 0;
  for (;;) {
    int first = file.next();
    if (first == EOF) throw Exception("is not a MP3");
    if (first != 0xFF) {
      info.headerOffset += 1;
      continue;
    }
    int second = file.next();
    if (second == EOF) throw Exception("is not a MP3");
    if (second <= 0xEF) {
      info.headerOffset += 2;
      continue;
    }
    info.mpegVersion = (second & 0x08) != 0 ? 1 : 2;
    static constexpr int kLayers[4] = {0, 3, 2, 1};
    info.layer = kLayers[(second >> 1) & 3];
    int third = file.next();
    if (third == EOF) throw Exception("is not a MP3");
    if (third >= 0xF0) {
      info.headerOffset += 3;
      continue;
    }
    info.bitRate = bitRate(info.mpegVersion, info.layer, third >> 4);
    info.sampleRate = kSampleRates[info.mpegVersion - 1][(third >> 2) & 3];
    int fourth = file.next();
    if (fourth == EOF) throw Exception("is not a MP3");
    info.channels = ((fourth >> 6) & 3) == 3 ? 1 : 2;
    break;
  }
  info.fileSize = file.size();
  info.bytesPerSecond = info.bitRate * 125;
}

void AudioToWAV::readOggHeader(OggInfo& info, const char* path) {
  struct stat st;
  info.fileSize = ::stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  ReadFile file(path);
  readVorbisIdentification(file, info);

  // The last pages lie in the tail of the file. A file shorter than the tail has no place
  // to move to before its start and is scanned on from just after the header.
  info.searchStart = info.fileSize - kOggTailSize;
  if (info.searchStart >= 0) ::fseeko(file.get(), static_cast<off_t>(info.searchStart), SEEK_SET);

  info.lastGranulePosition = 0;
  // Capture pattern and stream structure version 0, then header type and granule position.
  static const char kPageStart[5] = {'O', 'g', 'g', 'S', '\0'};
  while (skipPast(file, kPageStart, 5)) {
    uint64_t headerType;
    uint64_t granule;
    // A page header cut off by the end of the file is the end of the scan.
    if (!readLE(file, 1, headerType) || !readLE(file, 8, granule)) break;
    if ((headerType & 0x06) != 0) info.lastGranulePosition = static_cast<int64_t>(granule);
  }
}

void AudioToWAV::readOggIdentification(OggInfo& info, const char* data, size_t size) {
  ReadBuffer buffer(data, size);
  readVorbisIdentification(buffer, info);
}
