// What the header readers of the audio converters find in a WAV, MP3 or Ogg Vorbis file.
#pragma once

#include <cstdint>

/// Integer quotient, 0 when the divisor is 0 (the file listing's rule for playing times).
inline int64_t quotientOrZero(int64_t dividend, int64_t divisor) {
  return divisor == 0 ? 0 : dividend / divisor;
}

/// The canonical 44-byte header of a WAV file, as `AudioToWAV::readWAVHeader` reads it.
struct WAVInfo {
  int32_t format = 0;
  int32_t channels = 0;
  int32_t sampleRate = 0;
  int32_t bytesPerSecond = 0;
  int32_t blockAlignment = 0;
  int32_t dataSize = 0;

  /// Bits of one sample of one channel (block alignment × 8 / channels), 0 without channels.
  int32_t bitsPerSample() const {
    return static_cast<int32_t>(quotientOrZero(int64_t{blockAlignment} * 8, channels));
  }
  /// True for 44100 samples per second, 16 bits and 2 channels: such a file goes on a CD as
  /// it is.
  bool isCDQuality() const { return channels == 2 && bitsPerSample() == 16 && sampleRate == 44100; }
  /// Whole seconds: data size / bytes per second, 0 when bytes per second is 0.
  int64_t playingTime() const { return quotientOrZero(dataSize, bytesPerSecond); }
};

/// The first frame header of an MP3 file, as `AudioToWAV::readMP3Header` reads it.
struct MP3Info {
  int32_t channels = 0;
  /// -1 for the reserved sample-rate value.
  int32_t sampleRate = 0;
  /// Bit rate × 125.
  int32_t bytesPerSecond = 0;
  /// Size of the whole file, 0 when it cannot be read. 64-bit: files may exceed 2 GiB.
  int64_t fileSize = 0;
  /// Bytes before the first frame header (tags and other data). 64-bit like the file size.
  int64_t headerOffset = 0;
  /// 1 (MPEG-1) or 2 (MPEG-2).
  int32_t mpegVersion = 0;
  /// 1, 2, 3, or 0 for the reserved value.
  int32_t layer = 0;
  /// kbit/s; free-format frames count as 1.
  int32_t bitRate = 0;

  /// Whole seconds: file size / bytes per second, 0 when bytes per second is 0.
  int64_t playingTime() const { return quotientOrZero(fileSize, bytesPerSecond); }
};

/// The identification header and the last page of an Ogg Vorbis file, as
/// `AudioToWAV::readOggHeader` reads them.
struct OggInfo {
  int32_t channels = 0;
  int32_t sampleRate = 0;
  /// Size of the whole file, 0 when it cannot be read.
  int64_t fileSize = 0;
  /// Where the page scan was meant to start: file size - 16384.
  int64_t searchStart = 0;
  /// Samples per channel at the last beginning- or end-of-stream page found.
  int64_t lastGranulePosition = 0;
  int32_t vorbisVersion = 0;

  /// Whole seconds: last granule position / sample rate, 0 when the sample rate is 0.
  int64_t playingTime() const { return quotientOrZero(lastGranulePosition, sampleRate); }
};
