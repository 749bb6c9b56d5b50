// The audio converters with their real programs (sox, mpg123, ogg123) and the pipe pump
// with `cat` as the child.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "core/InputStream.h"
#include "media/AudioFixtures.h"
#include "media/AudioToWAV.h"
#include "media/MP3ToWAV.h"
#include "media/OggToWAV.h"
#include "core/Process.h"
#include "media/WAVToWAV.h"
#include "support/Announced.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

constexpr int64_t kThreeSecondsOfCD = 3 * 44100 * 4;  // 529200

// A file opened for one test, read through an FdInputStream.
class FileInput {
 public:
  explicit FileInput(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), in_(fd_) {}
  ~FileInput() {
    if (fd_ >= 0) ::close(fd_);
  }
  InputStream& stream() { return in_; }
  /// Everything not yet read.
  std::string rest() {
    std::string text;
    char buffer[4096];
    int n;
    while ((n = in_.read(buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

 private:
  int fd_;
  FdInputStream in_;
};

// What a converter handed out, block by block.
struct Collected {
  std::string bytes;
  std::vector<int> blocks;
  AudioToWAV::BlockSink sink() {
    return [this](const char* data, int length) {
      bytes.append(data, static_cast<size_t>(length));
      blocks.push_back(length);
    };
  }
};

// Pushes `length` bytes of `in` through `converter` in pieces of `piece` bytes (the way
// a session hands on its uploads), then ends the input.
Collected convertAll(AudioToWAV& converter, InputStream& in, int64_t length, int64_t piece) {
  Collected out;
  for (int64_t done = 0; done < length; done += piece) {
    converter.convert(Announced(in, std::min(piece, length - done)), out.sink());
  }
  converter.finish(out.sink());
  return out;
}

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xFF);
  return bytes;
}

std::unique_ptr<AudioToWAV> catConverter(Log& log, InputStream* in = nullptr) {
  return std::make_unique<AudioToWAV>(std::make_unique<Process>(log, "cat"), in);
}

// Every block but the last is full; the first starts with the header's room.
void expectBlockShape(const Collected& out, int64_t samples) {
  ASSERT_FALSE(out.blocks.empty());
  for (size_t i = 0; i + 1 < out.blocks.size(); ++i) {
    ASSERT_EQ(out.blocks[i], AudioToWAV::kBufferSize) << "block " << i;
  }
  EXPECT_EQ(static_cast<int64_t>(out.bytes.size()), AudioToWAV::kHeaderSize + samples);
}

// ---- the real decoders ----

struct DecodeCase {
  const char* kind;  // as the session names the track kind
  const char* fixture;
  const char* program;
  int64_t piece;  // bytes per uploaded piece; 0 for the whole file at once
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.kind << " " << c.fixture << " through " << c.program << " in pieces of " << c.piece;
}

class AudioDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(AudioDecodeTest, GivesThreeSecondsOfCDAudioWithItsHeader) {
  Log log;
  const DecodeCase& c = GetParam();
  std::string source = AudioFixtures::path(c.fixture);
  int64_t size = static_cast<int64_t>(readFile(source).size());
  FileInput input(source);
  std::unique_ptr<AudioToWAV> converter = AudioToWAV::create(log, c.kind, c.program);
  ASSERT_NE(converter, nullptr);

  Collected out = convertAll(*converter, input.stream(), size, c.piece > 0 ? c.piece : size);
  EXPECT_EQ(converter->state(), AudioToWAV::kChildOutputEnded);
  EXPECT_EQ(converter->totalOutput(), kThreeSecondsOfCD);
  expectBlockShape(out, kThreeSecondsOfCD);
  EXPECT_NE(out.bytes.find_first_not_of('\0', AudioToWAV::kHeaderSize), std::string::npos)
      << "only silence decoded";

  // Stored as a session stores it: the blocks, then the header rewritten in front.
  TempDir dir;
  std::string track = dir / "track001.wav";
  writeFile(track, out.bytes);
  FILE* file = std::fopen(track.c_str(), "r+");
  ASSERT_NE(file, nullptr);
  std::fseek(file, 0, SEEK_END);
  EXPECT_TRUE(converter->writeWAVHeader(file));
  std::fclose(file);

  std::string wav = readFile(track);
  ASSERT_EQ(static_cast<int64_t>(wav.size()), kThreeSecondsOfCD + 44);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(le32At(wav, 4), kThreeSecondsOfCD + 36);
  EXPECT_EQ(le32At(wav, 40), kThreeSecondsOfCD);
  WAVInfo info;
  AudioToWAV::readWAVHeader(info, track.c_str());
  EXPECT_TRUE(info.isCDQuality());
  EXPECT_EQ(info.dataSize, kThreeSecondsOfCD);
  EXPECT_EQ(info.playingTime(), 3);
}

INSTANTIATE_TEST_SUITE_P(AudioKinds, AudioDecodeTest,
                         ::testing::Values(DecodeCase{"mp3", "tone.mp3", "mpg123", 0},
                                           DecodeCase{"MP3", "tone.mp3", "mpg123", 1000},
                                           DecodeCase{"ogg", "tone.ogg", "ogg123", 0},
                                           DecodeCase{"ogg", "tone.ogg", "ogg123", 777},
                                           // the identification header spread over pieces
                                           DecodeCase{"ogg", "tone.ogg", "ogg123", 10},
                                           // 22.05 kHz mono, resampled and doubled by sox
                                           DecodeCase{"wav", "mono22.wav", "sox", 0},
                                           DecodeCase{"Wav", "mono22.wav", "sox", 50000}),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) {
                           std::string name = info.param.fixture;
                           name[name.find('.')] = '_';
                           return name + (info.param.piece > 0
                                              ? "_pieces" + std::to_string(info.param.piece)
                                              : "_whole");
                         });

TEST(AudioConverterTest, CDQualityWAVKeepsItsSamplesThroughSox) {
  Log log;
  std::string source = AudioFixtures::path("tone.wav");
  std::string original = readFile(source);
  FileInput input(source);
  WAVToWAV converter(log, "sox");
  Collected out =
      convertAll(converter, input.stream(), static_cast<int64_t>(original.size()), 4000);
  ASSERT_EQ(out.bytes.size(), original.size());
  EXPECT_TRUE(out.bytes.substr(44) == original.substr(44)) << "samples changed";
}

TEST(AudioConverterTest, FactoryKnowsTheAudioKindsOnly) {
  Log log;
  EXPECT_EQ(AudioToWAV::programItem("wav"), &Config::soxPath);
  EXPECT_EQ(AudioToWAV::programItem("MP3"), &Config::mpg123Path);
  EXPECT_EQ(AudioToWAV::programItem("Ogg"), &Config::ogg123Path);
  EXPECT_EQ(AudioToWAV::programItem("iso"), nullptr);
  EXPECT_EQ(AudioToWAV::programItem("dir"), nullptr);
  EXPECT_EQ(AudioToWAV::create(log, "image", "sox"), nullptr);

  // The 16-bit request is the form sox 14 accepts.
  WAVToWAV sox(log, "sox");
  std::vector<std::string> args;
  for (int i = 1; i < sox.process().argCount(); ++i) args.emplace_back(sox.process().arg(i));
  EXPECT_THAT(args, ::testing::ElementsAre("-t", ".wav", "-", "-t", ".raw", "-r", "44100", "-b",
                                           "16", "-c", "2", "-"));
}

// ---- the pump ----

TEST(AudioPumpTest, MovesMoreThanThePipesHoldWithoutBlocking) {
  Log log;
  // Megabytes in one piece and in pieces larger than a pipe: with blocking pipes the child
  // would stall on its full output while the pump stalls on the child's full input.
  std::string data = randomBytes(3 * 1024 * 1024 + 123, 7);
  TempDir dir;
  writeFile(dir / "input", data);
  for (int64_t piece : {static_cast<int64_t>(data.size()), int64_t{200000}}) {
    SCOPED_TRACE(piece);
    FileInput input(dir / "input");
    auto converter = catConverter(log);
    Collected out =
        convertAll(*converter, input.stream(), static_cast<int64_t>(data.size()), piece);
    expectBlockShape(out, static_cast<int64_t>(data.size()));
    EXPECT_EQ(converter->totalOutput(), static_cast<int64_t>(data.size()));
    EXPECT_TRUE(out.bytes.substr(AudioToWAV::kHeaderSize) == data) << "bytes lost or changed";
  }
}

TEST(AudioPumpTest, GetBlockReportsZeroUntilMoreInputIsAnnounced) {
  Log log;
  TempDir dir;
  writeFile(dir / "input", "abcdefgh");
  FileInput input(dir / "input");
  auto converter = catConverter(log, &input.stream());
  const char* block = nullptr;
  converter->addInput(5);
  EXPECT_EQ(converter->getBlock(block), 0);  // nothing full yet, input open
  EXPECT_EQ(converter->state(), AudioToWAV::kInputOpen);
  converter->addInput(3);
  EXPECT_EQ(converter->getBlock(block), 0);
  converter->endOfInput();
  std::string bytes;
  int n;
  while ((n = converter->getBlock(block)) > 0) bytes.append(block, static_cast<size_t>(n));
  EXPECT_EQ(bytes.size(), 44u + 8);
  EXPECT_EQ(bytes.substr(44), "abcdefgh");
  EXPECT_EQ(converter->state(), AudioToWAV::kChildOutputEnded);
  EXPECT_EQ(converter->getBlock(block), 0);  // complete, and stays so
}

// ---- failures ----

std::string failureOf(const std::function<void()>& work) {
  try {
    work();
  } catch (const Exception& e) {
    return e.message.str();
  }
  return "no exception";
}

std::unique_ptr<AudioToWAV> shellConverter(Log& log, const char* script) {
  auto shell = std::make_unique<Process>(log, "sh");
  shell->addArg("-c");
  shell->addArg("%s", script);
  return std::make_unique<AudioToWAV>(std::move(shell));
}

TEST(AudioFailureTest, AFailingChildEndsTheConversionAndTheStreamStaysInStep) {
  Log log;
  // Whichever way the child stops taking input, the announced bytes are read and dropped,
  // so what follows them is the next command of the client.
  std::string garbage = randomBytes(300000, 3);
  TempDir dir;
  writeFile(dir / "upload", garbage + "NEXT");
  const struct {
    const char* name;
    std::function<std::unique_ptr<AudioToWAV>()> make;
  } cases[] = {
      {"sox on garbage", [&] { return AudioToWAV::create(log, "wav", "sox"); }},
      {"program missing", [&] { return AudioToWAV::create(log, "mp3", "/nonexistent/mpg123"); }},
      // Closes its input at once and goes on writing: the pump meets a broken pipe, which
      // must neither kill this process with SIGPIPE nor stop the output from being read.
      {"input closed early",
       [&] { return shellConverter(log, "exec 0<&-; head -c 3000000 /dev/zero"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileInput input(dir / "upload");
    std::unique_ptr<AudioToWAV> converter = c.make();
    Collected out;
    EXPECT_EQ(failureOf([&] {
                converter->convert(Announced(input.stream(), static_cast<int64_t>(garbage.size())),
                                   out.sink());
              }),
              "unexpected end of converter");
    EXPECT_EQ(input.rest(), "NEXT");
    EXPECT_EQ(converter->state(), AudioToWAV::kChildOutputEnded);
    // A further piece of the same track fails the same way and is dropped as well.
    TempDir more;
    writeFile(more / "piece", std::string(70000, 'x') + "LAST");
    FileInput next(more / "piece");
    EXPECT_EQ(failureOf([&] { converter->convert(Announced(next.stream(), 70000), out.sink()); }),
              "unexpected end of converter");
    EXPECT_EQ(next.rest(), "LAST");
    converter->finish(out.sink());  // ends without a report
  }
}

TEST(AudioFailureTest, OggThatIsNot44kHzStereoIsRefusedAndTheStreamStaysInStep) {
  Log log;
  // ogg123 writes samples at the stream's own rate and channel count, which a CD-quality
  // header would misdescribe. Whether the identification header comes in one piece or
  // spread over several, the track is refused before any sample is stored, and every byte
  // announced is read, so what follows is the client's next command.
  const struct {
    const char* fixture;
    const char* message;
  } cases[] = {
      {"mono22.ogg", "Ogg Vorbis track is not 44.1 kHz stereo: 22050 Hz, 1 channel"},
      {"stereo48.ogg", "Ogg Vorbis track is not 44.1 kHz stereo: 48000 Hz, 2 channels"},
      {"half.ogg", "Ogg Vorbis track is not 44.1 kHz stereo: 44100 Hz, 1 channel"},
  };
  for (const auto& c : cases) {
    std::string ogg = readFile(AudioFixtures::path(c.fixture));
    TempDir dir;
    writeFile(dir / "upload", ogg + "NEXT");
    for (int64_t piece : {static_cast<int64_t>(ogg.size()), int64_t{10}, int64_t{1000}}) {
      SCOPED_TRACE(std::string(c.fixture) + " in pieces of " + std::to_string(piece));
      FileInput input(dir / "upload");
      OggToWAV converter(log, "ogg123");
      Collected out;
      int64_t done = 0;
      std::string failure = "no exception";
      while (done < static_cast<int64_t>(ogg.size()) && failure == "no exception") {
        int64_t n = std::min(piece, static_cast<int64_t>(ogg.size()) - done);
        failure = failureOf([&] { converter.convert(Announced(input.stream(), n), out.sink()); });
        done += n;
      }
      EXPECT_EQ(failure, c.message);
      // Later pieces of the same track are refused the same way and dropped.
      while (done < static_cast<int64_t>(ogg.size())) {
        int64_t n = std::min(piece, static_cast<int64_t>(ogg.size()) - done);
        EXPECT_EQ(failureOf([&] { converter.convert(Announced(input.stream(), n), out.sink()); }),
                  c.message);
        done += n;
      }
      EXPECT_EQ(input.rest(), "NEXT");
      EXPECT_EQ(failureOf([&] { converter.finish(out.sink()); }), "no exception");
      EXPECT_TRUE(out.bytes.empty()) << out.bytes.size() << " bytes stored";
      EXPECT_EQ(converter.totalOutput(), 0);
    }
  }
}

TEST(AudioFailureTest, TheChildsErrorOutputIsLoggedAtLevelFive) {
  LogCapture log(5);
  TempDir dir;
  writeFile(dir / "upload", randomBytes(100000, 5));
  FileInput input(dir / "upload");
  {
    auto converter = AudioToWAV::create(log, "wav", "sox");
    Collected out;
    EXPECT_EQ(failureOf([&] { converter->convert(Announced(input.stream(), 100000), out.sink()); }),
              "unexpected end of converter");
  }
  EXPECT_THAT(log.text(), ::testing::HasSubstr(" L5 sox: sox FAIL formats: can't open input"));
}

TEST(AudioFailureTest, InputEndingBeforeTheAnnouncedBytesIsReported) {
  Log log;
  TempDir dir;
  writeFile(dir / "short", std::string(10000, 'a'));
  FileInput input(dir / "short");
  auto converter = catConverter(log);
  Collected out;
  EXPECT_EQ(failureOf([&] { converter->convert(Announced(input.stream(), 15000), out.sink()); }),
            "unexpected end of inStream");
  // The converter can still be finished; it holds what arrived.
  converter->finish(out.sink());
  EXPECT_EQ(converter->totalOutput(), 10000);
}

TEST(AudioFailureTest, AChildThatTakesAllInputAndFailsIsReportedAtTheEnd) {
  Log log;
  // The child reads every byte and ends its output normally; only its exit status says
  // whether the track was converted.
  const struct {
    const char* script;
    const char* finished;  // what finish reports
  } cases[] = {
      {"cat >/dev/null; exit 3", "unexpected end of converter"},
      {"cat >/dev/null; kill -9 $$", "unexpected end of converter"},
      {"cat", "no exception"},
  };
  TempDir dir;
  writeFile(dir / "upload", std::string(20000, 'a') + "NEXT");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    FileInput input(dir / "upload");
    auto converter = shellConverter(log, c.script);
    Collected out;
    EXPECT_EQ(failureOf([&] { converter->convert(Announced(input.stream(), 20000), out.sink()); }),
              "no exception");
    EXPECT_EQ(input.rest(), "NEXT");
    EXPECT_EQ(failureOf([&] { converter->finish(out.sink()); }), c.finished);
    EXPECT_EQ(converter->state(), AudioToWAV::kChildOutputEnded);
  }
  // A track whose conversion failed already is not reported a second time. (More input
  // than a pipe holds, so the child's early end always shows during the piece.)
  writeFile(dir / "large", std::string(300000, 'b'));
  FileInput input(dir / "large");
  auto converter = shellConverter(log, "exit 3");
  Collected out;
  EXPECT_EQ(failureOf([&] { converter->convert(Announced(input.stream(), 300000), out.sink()); }),
            "unexpected end of converter");
  EXPECT_EQ(failureOf([&] { converter->finish(out.sink()); }), "no exception");
}

TEST(AudioFailureTest, ASinkFailureDropsTheRestOfThePieceAndIsPassedOn) {
  Log log;
  // Far more than the pipes and buffers hold, so blocks must come out before the piece is
  // passed on (a smaller piece may leave all its output in the pipe until the next call).
  std::string data = randomBytes(1000000, 11);
  TempDir dir;
  writeFile(dir / "upload", data + "NEXT");
  FileInput input(dir / "upload");
  auto converter = catConverter(log);
  int stored = 0;
  auto sink = [&](const char*, int) {
    if (++stored == 3) throw Exception("session to big");
  };
  EXPECT_EQ(failureOf([&] {
              converter->convert(Announced(input.stream(), static_cast<int64_t>(data.size())), sink);
            }),
            "session to big");
  EXPECT_EQ(stored, 3) << "blocks after the failure reached the sink";
  EXPECT_EQ(input.rest(), "NEXT");
}

TEST(AudioConverterTest, DestructionEndsARunningChild) {
  Log log;
  std::string source = AudioFixtures::path("tone.mp3");
  FileInput input(source);
  int pid;
  {
    MP3ToWAV converter(log, "mpg123");
    pid = converter.process().processId();
    ASSERT_GT(pid, 0);
    Collected out;
    converter.convert(Announced(input.stream(), 2000), out.sink());  // part of the track, input left open
    ASSERT_EQ(::kill(pid, 0), 0) << "the decoder should still run";
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// ---- the header ----

TEST(AudioWAVHeaderWriteTest, HeaderFieldsFollowTheDataSize) {
  const struct {
    int64_t dataSize;
    uint32_t riffSize;
    uint32_t dataField;
  } cases[] = {
      {0, 36, 0},
      {1764000, 1764036, 1764000},               // 10 s of CD audio
      {5000000000LL, 0xFFFFFFFFu, 0xFFFFFFFFu},  // beyond the 32-bit fields
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataSize);
    char header[AudioToWAV::kHeaderSize];
    AudioToWAV::makeWAVHeader(header, c.dataSize);
    std::string bytes(header, sizeof header);
    std::string expected = "RIFF" + littleEndian(c.riffSize, 4) + "WAVEfmt " + littleEndian(16, 4) +
                           littleEndian(1, 2) + littleEndian(2, 2) + littleEndian(44100, 4) +
                           littleEndian(176400, 4) + littleEndian(4, 2) + littleEndian(16, 2) +
                           "data" + littleEndian(c.dataField, 4);
    EXPECT_TRUE(bytes == expected);
  }
}

TEST(AudioWAVHeaderWriteTest, DescriptorFormOverwritesOnlyTheHeader) {
  Log log;
  TempDir dir;
  writeFile(dir / "track.wav", std::string(44, '?') + "SAMPLES");
  TempDir in;
  writeFile(in / "pcm", "1234");
  FileInput input(in / "pcm");
  auto converter = catConverter(log);
  convertAll(*converter, input.stream(), 4, 4);
  int fd = ::open((dir / "track.wav").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::lseek(fd, 0, SEEK_END);
  EXPECT_TRUE(converter->writeWAVHeader(fd));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 51) << "the file offset moved";
  ::close(fd);
  std::string bytes = readFile(dir / "track.wav");
  EXPECT_EQ(bytes.substr(44), "SAMPLES");
  EXPECT_EQ(le32At(bytes, 40), 4u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
}

}  // namespace
