// The WAV, MP3 and Ogg Vorbis header readers, on files made by the real encoders and on
// hand-made byte sequences for the truncated and hostile cases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/Exception.h"
#include "media/AudioFixtures.h"
#include "media/AudioToWAV.h"
#include "support/TempDir.h"

namespace {

int64_t sizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The message of what `read` throws, or "no exception".
template <typename Read>
std::string failureOf(Read read) {
  // Only the project's Exception is caught here; anything else leaves the test body and GoogleTest
  // reports it as a failure. The fallback text lets one string comparison catch both a wrong
  // message and a reader that accepted bad input.
  try {
    read();
  } catch (const Exception& e) {
    return e.message.str();
  }
  return "no exception";
}

// Builds exactly 44 bytes: 12 for the RIFF head, 8 + 16 for the fmt chunk and 8 for the head of
// the data chunk. No samples follow, although the header announces 1000 bytes of them; 1036 is
// that count plus the 36 header bytes behind the RIFF size field. Tests that cut the string or
// patch a field rely on these offsets.
std::string canonicalWAVHeader(int format, int channels, int rate, int bits) {
  // Bytes for one sample of all channels: 2 channels of 16 bits give 2 * 16 / 8 = 4, which makes
  // the byte rate 44100 * 4 = 176400.
  int align = channels * bits / 8;
  return "RIFF" + littleEndian(1036, 4) + "WAVE" + "fmt " + littleEndian(16, 4) +
         littleEndian(format, 2) + littleEndian(channels, 2) + littleEndian(rate, 4) +
         littleEndian(rate * align, 4) + littleEndian(align, 2) + littleEndian(bits, 2) + "data" +
         littleEndian(1000, 4);
}

// ---- WAV ----

struct WAVFileCase {
  const char* fixture;
  int channels;
  int sampleRate;
  int bitsPerSample;
  int64_t playingTime;
  bool cdQuality;
};

TEST(AudioWAVHeaderTest, ReadsFilesMadeBySox) {
  const WAVFileCase cases[] = {
      {"tone.wav", 2, 44100, 16, 3, true},
      {"mono22.wav", 1, 22050, 16, 3, false},
      {"8bit.wav", 2, 44100, 8, 1, false},
  };
  for (const WAVFileCase& c : cases) {
    SCOPED_TRACE(c.fixture);
    WAVInfo info;
    AudioToWAV::readWAVHeader(info, AudioFixtures::path(c.fixture).c_str());
    EXPECT_EQ(info.format, 1);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.sampleRate, c.sampleRate);
    EXPECT_EQ(info.bitsPerSample(), c.bitsPerSample);
    EXPECT_EQ(info.bytesPerSecond, c.sampleRate * c.channels * c.bitsPerSample / 8);
    // Holds because these fixtures have the plain 44-byte header and nothing behind the samples. A
    // fixture with an extra chunk would break the equality.
    EXPECT_EQ(info.dataSize, sizeOf(AudioFixtures::path(c.fixture)) - 44);
    EXPECT_EQ(info.playingTime(), c.playingTime);
    EXPECT_EQ(info.isCDQuality(), c.cdQuality);
  }
}

TEST(AudioWAVHeaderTest, RejectsWhatIsNoCanonicalPCMHeader) {
  TempDir dir;
  std::string good = canonicalWAVHeader(1, 2, 44100, 16);
  std::string riffx = good;
  // Turns the magic into RIFX, so a reader that compares only the first three letters would be
  // caught.
  riffx[3] = 'X';
  std::string notWave = good;
  // Offset 8 holds the form type. The replacement has the same four bytes of length, so the rest
  // of the header stays in place and only the type is wrong.
  notWave.replace(8, 4, "AVI ");
  // The cases fail at different steps. The short one has 43 bytes, one fewer than a complete
  // header; the text has 100 bytes, so it is long enough and fails on its content. Format 3 sits
  // in an otherwise well-formed header and gets a message of its own.
  const struct {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"empty", "", "is not a WAV"},
      {"short", good.substr(0, 43), "is not a WAV"},
      {"riffx", riffx, "is not a WAV"},
      {"avi", notWave, "is not a WAV"},
      {"text", std::string(100, 'x'), "is not a WAV"},
      {"float", canonicalWAVHeader(3, 2, 44100, 32), "has an invalid format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / c.name, c.bytes);
    WAVInfo info;
    EXPECT_EQ(failureOf([&] { AudioToWAV::readWAVHeader(info, (dir / c.name).c_str()); }),
              c.message);
  }
  WAVInfo info;
  std::string missing = dir / "missing.wav";
  EXPECT_EQ(failureOf([&] { AudioToWAV::readWAVHeader(info, missing.c_str()); }),
            "Cannot open " + missing);
}

TEST(AudioWAVHeaderTest, HostileFieldsGiveNoCDQualityAndNoDivisionByZero) {
  TempDir dir;
  std::string header = canonicalWAVHeader(1, 0, 44100, 16);  // no channels, no bytes per second
  // Offset 28 is the bytes-per-second field: 12 bytes of RIFF head, 8 of chunk head, 2 of format,
  // 2 of channels and 4 of sample rate come before it.
  header.replace(28, 4, littleEndian(0, 4));
  writeFile(dir / "zero.wav", header);
  WAVInfo info;
  // Zero fields do not make the header invalid. The read must return normally, and the derived
  // values below have to cope with the zeros.
  AudioToWAV::readWAVHeader(info, (dir / "zero.wav").c_str());
  EXPECT_EQ(info.channels, 0);
  // The header does carry 16 in its bits field, yet 0 is expected, so the result cannot be a plain
  // copy of that field.
  EXPECT_EQ(info.bitsPerSample(), 0);
  EXPECT_FALSE(info.isCDQuality());
  EXPECT_EQ(info.playingTime(), 0);
}

// ---- MP3 ----

TEST(AudioMP3HeaderTest, ReadsFilesMadeByLame) {
  const struct {
    const char* fixture;
    int version;
    int bitRate;
    int sampleRate;
    int channels;
  } cases[] = {
      {"tone.mp3", 1, 128, 44100, 2},
      {"mono22.mp3", 2, 64, 22050, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string path = AudioFixtures::path(c.fixture);
    MP3Info info;
    AudioToWAV::readMP3Header(info, path.c_str());
    EXPECT_EQ(info.headerOffset, 0);
    EXPECT_EQ(info.mpegVersion, c.version);
    EXPECT_EQ(info.layer, 3);
    EXPECT_EQ(info.bitRate, c.bitRate);
    EXPECT_EQ(info.sampleRate, c.sampleRate);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.fileSize, sizeOf(path));
    // Bit rates are in units of 1000 bits per second, and 1000 / 8 = 125 bytes; 128 therefore
    // gives 16000 bytes per second.
    EXPECT_EQ(info.bytesPerSecond, c.bitRate * 125);
    EXPECT_EQ(info.playingTime(), 3);
  }
}

TEST(AudioMP3HeaderTest, SkipsDataBeforeTheFirstFrame) {
  TempDir dir;
  std::string tagged = dir / "tagged.mp3";
  // The prefix consists of zero bytes, so it holds no 0xFF that could pass for the start of a
  // frame. The fixture's own first frame is at offset 0, which makes the expected offset equal to
  // the length of the prefix.
  writeFile(tagged, std::string(417, '\0') + readFile(AudioFixtures::path("tone.mp3")));
  MP3Info info;
  AudioToWAV::readMP3Header(info, tagged.c_str());
  EXPECT_EQ(info.headerOffset, 417);
  EXPECT_EQ(info.bitRate, 128);
  EXPECT_EQ(info.sampleRate, 44100);
}

TEST(AudioMP3HeaderTest, DecodesFrameHeaderFields) {
  // In FF FB 90 64, FB carries the end of the sync bits, MPEG 1 and layer 3; the upper half of 90
  // is bit-rate index 9, its next two bits are sample-rate index 0, and the top two bits of the
  // last byte give the channel mode, where only 3 (as in C0) is mono. Byte strings with a zero
  // byte need their explicit length, or they would end there. Free format comes back as bit rate
  // 1, and a reserved sample rate as -1 without the frame being rejected.
  const struct {
    const char* name;
    std::string bytes;
    int64_t offset;
    int version;
    int layer;
    int bitRate;
    int sampleRate;
    int channels;
  } cases[] = {
      {"mpeg1 layer3 joint stereo", "\xFF\xFB\x90\x64", 0, 1, 3, 128, 44100, 2},
      {"no sync, then mono", std::string("\x00\xFF\x12\xFF\xFB\x90\xC0", 7), 3, 1, 3, 128, 44100,
       1},
      {"bit-rate index 15 skipped", std::string("\xFF\xFB\xF0\x00\xFF\xFB\x90\x00", 8), 4, 1, 3,
       128, 44100, 2},
      {"free format", std::string("\xFF\xFB\x00\x00", 4), 0, 1, 3, 1, 44100, 2},
      {"mpeg1 layer2 48 kHz", std::string("\xFF\xFD\xA4\x00", 4), 0, 1, 2, 192, 48000, 2},
      {"mpeg1 layer1 32 kHz", std::string("\xFF\xFF\x18\x00", 4), 0, 1, 1, 32, 32000, 2},
      {"mpeg2 layer1", std::string("\xFF\xF7\x90\x00", 4), 0, 2, 1, 144, 22050, 2},
      {"mpeg2 layer3 24 kHz", std::string("\xFF\xF3\x44\xC0", 4), 0, 2, 3, 32, 24000, 1},
      {"reserved sample rate", std::string("\xFF\xFB\x9C\x00", 4), 0, 1, 3, 128, -1, 2},
      // The reserved layer is read with the layer 3 table.
      {"reserved layer", std::string("\xFF\xF9\x90\x00", 4), 0, 1, 0, 128, 44100, 2},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "frame.mp3", c.bytes);
    MP3Info info;
    AudioToWAV::readMP3Header(info, (dir / "frame.mp3").c_str());
    EXPECT_EQ(info.headerOffset, c.offset);
    EXPECT_EQ(info.mpegVersion, c.version);
    EXPECT_EQ(info.layer, c.layer);
    EXPECT_EQ(info.bitRate, c.bitRate);
    EXPECT_EQ(info.sampleRate, c.sampleRate);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.bytesPerSecond, c.bitRate * 125);
  }
}

TEST(AudioMP3HeaderTest, PlayingTimeIsFileSizeOverBytesPerSecond) {
  TempDir dir;
  std::string path = dir / "long.mp3";
  // The length is given because the last header byte is zero and would otherwise be lost from the
  // literal.
  std::string bytes("\xFF\xFB\x90\x00", 4);
  bytes.resize(4000000, '\0');
  writeFile(path, bytes);
  MP3Info info;
  AudioToWAV::readMP3Header(info, path.c_str());
  EXPECT_EQ(info.bytesPerSecond, 16000);
  EXPECT_EQ(info.fileSize, 4000000);
  // The 4000000 bytes divided by 16000 per second give 250. The padding is no audio at all, which
  // shows that the time comes from the file size and not from counting frames.
  EXPECT_EQ(info.playingTime(), 250);
}

TEST(AudioMP3HeaderTest, RejectsFilesWithoutACompleteFrameHeader) {
  TempDir dir;
  // A frame header takes four bytes, so even a correct start of three is refused. In the last case
  // FF 10 is no sync, and the two later candidates are followed by FF and F5, whose upper half is
  // the unusable bit-rate index 15; the scan then runs out of data.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"sync byte only", "\xFF"},
      {"two bytes", "\xFF\xFB"},
      {"three bytes", "\xFF\xFB\x90"},
      {"text", "this is plain text, no frame in it\n"},
      {"only bad syncs", std::string("\xFF\x10\xFF\xE0\xFF\xFB\xF5\x00", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "bad.mp3", c.bytes);
    MP3Info info;
    EXPECT_EQ(failureOf([&] { AudioToWAV::readMP3Header(info, (dir / "bad.mp3").c_str()); }),
              "is not a MP3");
  }
  MP3Info info;
  std::string missing = dir / "missing.mp3";
  EXPECT_EQ(failureOf([&] { AudioToWAV::readMP3Header(info, missing.c_str()); }),
            "Cannot open " + missing);
}

// ---- Ogg Vorbis ----

TEST(AudioOggHeaderTest, ReadsFilesMadeByOggenc) {
  const struct {
    const char* fixture;
    int channels;
    // The granule position of the last page counts samples per channel, so the time is this value
    // divided by the sample rate, rounded down: 22050 / 44100 gives 0.
    int64_t samples;
    int64_t playingTime;
  } cases[] = {
      {"tone.ogg", 2, 132300, 3},    // shorter than the 16384-byte tail
      {"noise.ogg", 2, 441000, 10},  // longer: the scan starts in the tail
      {"half.ogg", 1, 22050, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string path = AudioFixtures::path(c.fixture);
    OggInfo info;
    AudioToWAV::readOggHeader(info, path.c_str());
    EXPECT_EQ(info.vorbisVersion, 0);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.sampleRate, 44100);
    EXPECT_EQ(info.fileSize, sizeOf(path));
    // For a file shorter than the tail this is negative, and the field is expected to keep the
    // negative value instead of being raised to 0.
    EXPECT_EQ(info.searchStart, info.fileSize - 16384);
    EXPECT_EQ(info.lastGranulePosition, c.samples);
    EXPECT_EQ(info.playingTime(), c.playingTime);
  }
  // Guards the fixtures themselves: if one were made anew with another size, the two sides of the
  // tail limit might no longer both be covered.
  EXPECT_LT(sizeOf(AudioFixtures::path("tone.ogg")), 16384);
  EXPECT_GT(sizeOf(AudioFixtures::path("noise.ogg")), 16384);
}

// Yields 16 bytes: the packet type and name in 0 to 6, the version in 7 to 10, the channel count
// in 11 and the sample rate in 12 to 15. The fields that follow in a real header are left out, so
// the reader must not ask for them.
std::string identification(uint32_t version, int channels, uint32_t rate) {
  return "\x01vorbis" + littleEndian(version, 4) + static_cast<char>(channels) +
         littleEndian(rate, 4);
}

// Gives only the first 14 bytes of a page header, up to and including the granule position. The
// length 5 keeps the zero version byte behind the capture pattern, which the literal alone would
// drop.
std::string page(int headerType, int64_t granule) {
  return std::string("OggS\0", 5) + static_cast<char>(headerType) +
         littleEndian(static_cast<uint64_t>(granule), 8);
}

TEST(AudioOggHeaderTest, TakesTheGranuleOfTheLastStreamEdgePage) {
  TempDir dir;
  std::string path = dir / "pages.ogg";
  // A beginning page, an end page, a plain page (ignored) and a page header cut off by the
  // end of the file (the end of the scan).
  writeFile(path, page(2, 0) + identification(0, 2, 48000) + page(0, 777) + page(4, 96000) +
                      page(0, 999999) + std::string("OggS\0\x04\x01\x02", 8));
  OggInfo info;
  AudioToWAV::readOggHeader(info, path.c_str());
  EXPECT_EQ(info.sampleRate, 48000);
  // The cut-off page also has header type 4 but only two of its eight granule bytes, so it must
  // not replace the value found before. At 48000 samples per second the 96000 make two seconds.
  EXPECT_EQ(info.lastGranulePosition, 96000);
  EXPECT_EQ(info.playingTime(), 2);
}

TEST(AudioOggHeaderTest, RejectsBrokenIdentificationHeaders) {
  TempDir dir;
  std::string full = identification(0, 2, 44100);
  // The cut lengths follow the layout of the helper: 9 bytes end in the middle of the version, 11
  // right after it, and 14 in the middle of the sample rate. The garbage case has packet type 2,
  // so the name alone does not make an identification header. The largest version must be printed
  // as unsigned, not as -1.
  const struct {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"empty", "", "no Vorbis identification header"},
      {"garbage", std::string(5000, 'v') + "\x02vorbis", "no Vorbis identification header"},
      {"cut in the version", full.substr(0, 9), "Unexpected end of input stream"},
      {"cut before the channels", full.substr(0, 11), "Unexpected end of input stream"},
      {"cut in the sample rate", full.substr(0, 14), "Unexpected end of input stream"},
      {"version 1", identification(1, 2, 44100), "unknown vorbis_version 1"},
      {"version 0xFFFFFFFF", identification(0xFFFFFFFFu, 2, 44100),
       "unknown vorbis_version 4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "bad.ogg", c.bytes);
    OggInfo info;
    EXPECT_EQ(failureOf([&] { AudioToWAV::readOggHeader(info, (dir / "bad.ogg").c_str()); }),
              c.message);
    // The same bytes as the start of an upload.
    EXPECT_EQ(failureOf([&] {
                AudioToWAV::readOggIdentification(info, c.bytes.data(), c.bytes.size());
              }),
              c.message);
  }
  OggInfo info;
  std::string missing = dir / "missing.ogg";
  EXPECT_EQ(failureOf([&] { AudioToWAV::readOggHeader(info, missing.c_str()); }),
            "Cannot open " + missing);
}

TEST(AudioOggHeaderTest, ReadsTheIdentificationHeaderFromTheStartOfAStream) {
  // A first page as it starts an upload, the header behind the page header; its zero bytes
  // are data, not an end. Only the given bytes are read.
  std::string first = page(2, 0) + identification(0, 1, 22050) + "rest";
  OggInfo info;
  AudioToWAV::readOggIdentification(info, first.data(), first.size());
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.sampleRate, 22050);
  EXPECT_EQ(info.vorbisVersion, 0);
  // The string has 34 bytes; taking off 6 removes the four trailing letters and half of the sample
  // rate. The missing bytes are still in memory behind the given size, so only a reader that
  // respects the size stops here.
  EXPECT_EQ(failureOf([&] {
              AudioToWAV::readOggIdentification(info, first.data(), first.size() - 6);
            }),
            "Unexpected end of input stream");

  // A first Vorbis page has 58 bytes: 27 of page header, one segment length and the 30-byte
  // identification packet. The same info object is used again, so the values of the earlier read
  // must be overwritten.
  std::string start = readFile(AudioFixtures::path("stereo48.ogg")).substr(0, 58);
  AudioToWAV::readOggIdentification(info, start.data(), start.size());
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.sampleRate, 48000);
}

TEST(AudioOggHeaderTest, WithoutSampleRateThePlayingTimeIsZero) {
  TempDir dir;
  std::string path = dir / "zero.ogg";
  // The stream has a valid last position but a rate of 0, which would be the divisor of the
  // playing time. The header is accepted all the same.
  writeFile(path, identification(0, 1, 0) + page(4, 44100));
  OggInfo info;
  AudioToWAV::readOggHeader(info, path.c_str());
  EXPECT_EQ(info.lastGranulePosition, 44100);
  EXPECT_EQ(info.playingTime(), 0);
}

}  // namespace
