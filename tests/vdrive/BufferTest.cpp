// The drive's buffer and the writing program's fifo: the model on a clock of the test's, then
// the three writing programs fed by a stream that pauses longer than the buffers last.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "DriveBuffer.h"
#include "VdriveTestSupport.h"

using ::testing::HasSubstr;
using ::testing::Not;
using vdrive::BufferRecord;
using vdrive::DriveBuffer;

namespace {

// Time passes only when the buffer sleeps or the test says so.
class TestClock : public vdrive::BufferClock {
 public:
  double now() override { return t; }
  void sleep(double seconds) override {
    if (seconds > 0) t += seconds;
  }
  double t = 0;
};

// 1 MB/s through a drive buffer and a fifo of 100 kB each: full, they last 0.2 s.
constexpr double kRate = 1e6;
constexpr int64_t kDrive = 100000;
constexpr int64_t kFifo = 100000;
constexpr int64_t kTrack = 1000000;
constexpr int64_t kPiece = 10000;
constexpr int64_t kPauseEvery = 300000;  // the drive writes from 200000 on

struct Feed {
  std::vector<double> pauses;  // seconds without input, each after a further kPauseEvery
  bool burnfree = true;
  bool knownLength = true;
};

// Feeds a track in pieces as fast as the buffer takes them, pausing after every kPauseEvery
// bytes while a pause is left. Returns the bytes taken before the write failed (all, when
// it did not).
int64_t feed(DriveBuffer& buffer, TestClock& clock, const Feed& f) {
  buffer.startTrack(f.knownLength ? kTrack : -1);
  size_t pause = 0;
  for (int64_t at = 0; at < kTrack; at += kPiece) {
    if (at > 0 && at % kPauseEvery == 0 && pause < f.pauses.size()) clock.t += f.pauses[pause++];
    if (!buffer.arrive(kPiece)) return at;
  }
  buffer.finishTrack();
  return kTrack;
}

}  // namespace

TEST(DriveBufferModel, PausesLongerThanTheBufferLastsAreUnderruns) {
  struct Case {
    const char* name;
    Feed feed;
    int underruns;
    int fifoEmpty;
    int minDriveLow, minDriveHigh;  // the drive buffer's lowest fill, percent
  };
  const std::vector<Case> cases = {
      {"steady", {{}}, 0, 0, 99, 100},
      {"a pause the fifo covers", {{0.05}}, 0, 0, 99, 100},
      {"a pause the drive buffer covers", {{0.15}}, 0, 1, 49, 50},
      {"a pause longer than both last", {{0.5}}, 1, 1, 0, 0},
      {"two such pauses", {{0.5, 0.5}}, 2, 2, 0, 0},
      {"a long and a short pause", {{0.5, 0.15}}, 1, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClock clock;
    DriveBuffer buffer(kRate, kDrive, kFifo, c.feed.burnfree, clock);
    EXPECT_EQ(feed(buffer, clock, c.feed), kTrack);
    const BufferRecord& r = buffer.record();
    EXPECT_TRUE(r.paced);
    EXPECT_EQ(r.underruns, c.underruns);
    EXPECT_EQ(r.fifoEmpty, c.fifoEmpty);
    EXPECT_GE(r.minDriveFill, c.minDriveLow);
    EXPECT_LE(r.minDriveFill, c.minDriveHigh);
    EXPECT_EQ(r.maxFifoFill, 100);
    // The drive wrote at its speed, and stood still only while it had nothing.
    double idle = 0;
    for (double p : c.feed.pauses) idle += std::max(0.0, p - 0.2);
    EXPECT_NEAR(clock.t, kTrack / kRate + idle, 0.01);
    EXPECT_EQ(buffer.written(), kTrack);
  }
}

// A stream that keeps up reads a full fifo, though every wait for room wakes up a little late
// (as a real sleep does) and so finds a few bytes more drained than it waited for.
TEST(DriveBufferModel, AStreamThatKeepsUpReadsAFullFifo) {
  class LateClock : public TestClock {
   public:
    void sleep(double seconds) override { TestClock::sleep(seconds + 0.0002); }
  } clock;
  DriveBuffer buffer(kRate, kDrive, kFifo, true, clock);
  buffer.startTrack(kTrack);
  std::vector<int> fills;  // once the drive writes
  for (int64_t at = 0; at < kTrack; at += kPiece) {
    ASSERT_TRUE(buffer.arrive(kPiece));
    if (at >= kDrive + kFifo) fills.push_back(buffer.fifoFill());
  }
  buffer.finishTrack();
  ASSERT_FALSE(fills.empty());
  EXPECT_EQ(*std::min_element(fills.begin(), fills.end()), 100);
  EXPECT_EQ(buffer.record().minFifoFill, 100);
  EXPECT_EQ(buffer.record().underruns, 0);
}

TEST(DriveBufferModel, WithoutBurnFreeTheFirstUnderrunFailsTheWrite) {
  TestClock clock;
  DriveBuffer buffer(kRate, kDrive, kFifo, false, clock);
  Feed f;
  f.pauses = {0.5};
  f.burnfree = false;
  EXPECT_EQ(feed(buffer, clock, f), kPauseEvery);
  EXPECT_EQ(buffer.written(), kPauseEvery);  // everything that came before the pause
  EXPECT_EQ(buffer.record().underruns, 1);
  EXPECT_FALSE(buffer.record().burnfree);
  EXPECT_FALSE(buffer.arrive(kPiece));  // it stays failed

  // A pause the buffers cover does no harm without BURN-Free either.
  TestClock calm;
  DriveBuffer covered(kRate, kDrive, kFifo, false, calm);
  f.pauses = {0.15};
  EXPECT_EQ(feed(covered, calm, f), kTrack);
  EXPECT_EQ(covered.record().underruns, 0);
}

// Data that comes back piece by piece after a pause does not start and stop the drive on every
// piece: it goes on once its buffers are full again.
TEST(DriveBufferModel, AfterAnUnderrunTheDriveWaitsForFullBuffers) {
  TestClock clock;
  DriveBuffer buffer(kRate, kDrive, kFifo, true, clock);
  buffer.startTrack(kTrack);
  int64_t at = 0;
  for (; at < kPauseEvery; at += kPiece) ASSERT_TRUE(buffer.arrive(kPiece));
  clock.t += 0.5;
  for (int i = 0; i < 5; ++i, at += kPiece) {
    ASSERT_TRUE(buffer.arrive(kPiece));
    clock.t += 0.02;  // each piece would be written in 0.01 s
  }
  for (; at < kTrack; at += kPiece) ASSERT_TRUE(buffer.arrive(kPiece));
  buffer.finishTrack();
  EXPECT_EQ(buffer.record().underruns, 1);
  EXPECT_EQ(buffer.record().fifoEmpty, 1);
}

TEST(DriveBufferModel, TheEndOfATrackIsNoUnderrun) {
  // Known length: once the last byte is in, the buffer empties as it should. Unknown length:
  // the drive learns the track is complete only when the input ends, so a pause before the end
  // starves it.
  for (bool known : {true, false}) {
    SCOPED_TRACE(known ? "known length" : "unknown length");
    TestClock clock;
    DriveBuffer buffer(kRate, kDrive, kFifo, true, clock);
    buffer.startTrack(known ? kTrack : -1);
    for (int64_t at = 0; at < kTrack; at += kPiece) ASSERT_TRUE(buffer.arrive(kPiece));
    clock.t += 5;
    buffer.finishTrack();
    EXPECT_EQ(buffer.record().underruns, known ? 0 : 1);
  }

  // A track shorter than the buffers starts when its bytes are in and ends without a fault.
  TestClock small;
  DriveBuffer shortTrack(kRate, kDrive, kFifo, false, small);
  shortTrack.startTrack(3 * kPiece);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(shortTrack.arrive(kPiece));
  shortTrack.finishTrack();
  EXPECT_EQ(shortTrack.record().underruns, 0);
  EXPECT_NEAR(small.t, 3 * kPiece / kRate, 1e-9);
}

// What the drive has written, as the writing program reports it: never more than came in,
// nor than the drive could write at its speed since it started, and still growing, once a
// second at least, while the buffers empty after the track's last byte came in.
TEST(DriveBufferModel, TheWrittenFigureFollowsTheDrive) {
  // 100 kB/s through 100 kB of drive buffer and 200 kB of fifo.
  constexpr double kSlow = 1e5;
  struct Case {
    const char* name;
    int64_t track;
  };
  for (const Case& c : {Case{"shorter than the buffers", 250000}, Case{"longer", 700000}}) {
    SCOPED_TRACE(c.name);
    TestClock clock;
    DriveBuffer buffer(kSlow, 100000, 200000, true, clock);
    buffer.startTrack(c.track);
    int64_t arrived = 0;
    int64_t last = 0;
    auto check = [&] {
      EXPECT_LE(buffer.written(), arrived);
      EXPECT_LE(buffer.written(), kSlow * clock.t + 1);
      EXPECT_GE(buffer.written(), last);
      last = buffer.written();
    };
    for (; arrived < c.track;) {
      arrived += kPiece;
      ASSERT_TRUE(buffer.arrive(kPiece));
      check();
    }
    std::vector<double> ticks;
    std::vector<int64_t> tail;
    buffer.finishTrack([&] {
      check();
      ticks.push_back(clock.t);
      tail.push_back(buffer.written());
    });
    // The tail lasts as long as the buffers take to empty: 2.5 s for the short track, 3 s
    // for the long one, whose stream waited for room. Its end is the caller's to tell.
    ASSERT_GE(ticks.size(), 2u);
    for (size_t i = 1; i < ticks.size(); ++i) EXPECT_LE(ticks[i] - ticks[i - 1], 1.0 + 1e-9);
    EXPECT_LT(tail.back(), c.track);
    EXPECT_EQ(buffer.written(), c.track);
    EXPECT_EQ(buffer.record().underruns, 0);
    EXPECT_NEAR(clock.t, c.track / kSlow, 0.01);
  }
}

TEST(DriveBufferModel, NotPacedNothingIsMeasured) {
  TestClock clock;
  DriveBuffer buffer(0, kDrive, kFifo, false, clock);
  Feed f;
  f.pauses = {0.5, 0.5};
  EXPECT_EQ(feed(buffer, clock, f), kTrack);
  const BufferRecord& r = buffer.record();
  EXPECT_FALSE(r.paced);
  EXPECT_EQ(r.underruns, 0);
  EXPECT_EQ(r.minDriveFill, 100);
  EXPECT_EQ(clock.t, 1.0);  // only the test's pauses: the buffer never waited
  EXPECT_THAT(r.text(), ::testing::EndsWith(", not paced"));
}

TEST(DriveBufferModel, RecordsReadBackAsWritten) {
  BufferRecord r;
  r.paced = true;
  r.burnfree = false;
  r.underruns = 3;
  r.minDriveFill = 0;
  r.fifoEmpty = 4;
  r.fifoFull = 17;
  r.minFifoFill = 2;
  r.maxFifoFill = 99;
  EXPECT_EQ(r.text(),
            "underruns 3, BURN-Free off, min drive buffer fill 0%, fifo 4 times empty and 17 "
            "times full, min fifo fill 2%, max 99%");
  BufferRecord back;
  ASSERT_TRUE(BufferRecord::parse(r.text(), back));
  EXPECT_EQ(back.text(), r.text());
  BufferRecord unpaced;
  unpaced.paced = false;
  ASSERT_TRUE(BufferRecord::parse(unpaced.text(), back));
  EXPECT_FALSE(back.paced);
  for (const char* bad :
       {"underruns x, BURN-Free on, min drive buffer fill 0%, fifo 0 times empty and 0 times "
        "full, min fifo fill 0%, max 0%",
        "underruns 1, BURN-Free maybe, min drive buffer fill 0%, fifo 0 times empty and 0 times "
        "full, min fifo fill 0%, max 0%",
        "underruns 1, BURN-Free on, min drive buffer fill 101%, fifo 0 times empty and 0 times "
        "full, min fifo fill 0%, max 0%",
        "underruns 1, BURN-Free on, min drive buffer fill 0%, fifo 0 times empty and 0 times "
        "full, min fifo fill 0%, max 0%, and more",
        ""}) {
    EXPECT_FALSE(BufferRecord::parse(bad, back)) << bad;
  }
}

namespace {

// 4 MB that never compress to zeros.
std::string pattern(size_t bytes) {
  std::string data(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 131 + i / 509) | 1);
  return data;
}

constexpr int64_t kBytes = 4 << 20;
constexpr int64_t kHalf = kBytes / 2;

// Each program at about 5 MB/s (CD 8x or DVD 1x at pace 0.25) through 512 KB of drive buffer
// and 512 KB of fifo, which last about 0.2 s; the stream's pause is 1.5 s.
struct Role {
  const char* name;
  const char* medium;
  // The command line that writes the 4 MB with a pause in the middle (`pause`) or steadily.
  std::string (*command)(const Vdrive& vd, bool pause);
  // What the output holds after a write with an underrun (with BURN-Free, without it) and
  // after a steady one.
  std::vector<std::string> withBurnFree;
  std::vector<std::string> withoutBurnFree;
  std::vector<std::string> steady;
};

std::string cdrecord(const Vdrive& vd, bool pause) {
  std::string file = vd.scratch() / "data";
  std::string feeder = pause ? "(head -c " + std::to_string(kHalf) + " '" + file +
                                   "'; sleep 1.5; tail -c +" + std::to_string(kHalf + 1) + " '" +
                                   file + "')"
                             : "cat '" + file + "'";
  return feeder + " | cdrecord-dummy dev=0,0,0 gracetime=2 speed=8 -v -multi tsize=" +
         std::to_string(kBytes / 2048) + "s -data -";
}

// growisofs runs the mkisofs it finds in PATH: one that pauses half-way stands first.
std::string growisofs(const Vdrive& vd, bool pause) {
  std::string bin = vd.scratch() / "bin";
  std::string path = pause ? "PATH='" + bin + "':$PATH " : "";
  return path + "growisofs-dummy -speed=1 -Z /dev/scd0 -quiet -R '" + vd.scratch() / "tree" + "'";
}

std::string cdrdao(const Vdrive& vd, bool pause) {
  std::string stall = pause ? "kiln-vdrive fault 0,1,0 stall 6 && " : "";  // 6 s × pace 0.25
  (void)vd;
  return stall +
         "cdrdao-dummy copy -n --on-the-fly --speed 8 -v 2 --source-device 0,1,0 --device 0,0,0";
}

class DriveBufferRoles : public ::testing::TestWithParam<Role> {
 protected:
  void SetUp() override {
    vd_.set("pace", "0.25");
    vd_.set("buffer", "512");
    vd_.set("fifo", "512");
    std::string data = pattern(kBytes);
    writeFile(vd_.scratch() / "data", data);
    ::mkdir((vd_.scratch() / "tree").c_str(), 0755);
    writeFile(vd_.scratch() / "tree/data", data);
    std::string real = vd_.shell("command -v genisoimage").output;
    real = real.substr(0, real.find('\n'));
    ASSERT_FALSE(real.empty());
    ::mkdir((vd_.scratch() / "bin").c_str(), 0755);
    std::string image = vd_.scratch() / "paused.iso";
    writeFile(vd_.scratch() / "bin/genisoimage",
              "#!/bin/sh\n'" + real + "' \"$@\" > '" + image + "' || exit $?\nhead -c " +
                  std::to_string(kHalf) + " '" + image + "'\nsleep 1.5\ntail -c +" +
                  std::to_string(kHalf + 1) + " '" + image + "'\n");
    ::chmod((vd_.scratch() / "bin/genisoimage").c_str(), 0755);
    std::string master = vd_.scratch() / "master.iso";
    ASSERT_GT(makeIso(vd_, vd_.scratch() / "tree", master), 0);
    vd_.insert("0,1,0", "CD-R", master);  // what cdrdao copies
  }

  // A fresh blank in the writer, then the write.
  ToolRun write(bool pause) {
    vd_.insert("0,0,0", GetParam().medium);
    return vd_.shell(GetParam().command(vd_, pause));
  }

  // The disc goes to the output tray as disc `number`; its manifest's buffer line.
  std::string bufferLineOfTheDisc(int number) {
    vd_.take("0,0,0");
    std::string manifest = readFile(vd_.trayManifest(number));
    size_t at = manifest.find("  buffer: ");
    if (at == std::string::npos) return "";
    return manifest.substr(at + 10, manifest.find('\n', at) - at - 10);
  }

  Vdrive vd_{Vdrive::Autoload::off};
};

void PrintTo(const Role& role, std::ostream* out) { *out << role.name; }

}  // namespace

TEST_P(DriveBufferRoles, APauseLongerThanTheBufferLastsIsOneUnderrun) {
  const Role& role = GetParam();
  ToolRun steady = write(false);
  ASSERT_EQ(steady.status, 0) << steady.output;
  for (const std::string& line : role.steady) EXPECT_THAT(steady.output, HasSubstr(line));
  EXPECT_THAT(vd_.status(), HasSubstr("buffer: underruns 0, BURN-Free on,"));
  EXPECT_THAT(bufferLineOfTheDisc(1), ::testing::StartsWith("underruns 0, BURN-Free on,"));

  ToolRun paused = write(true);
  ASSERT_EQ(paused.status, 0) << paused.output;
  for (const std::string& line : role.withBurnFree) EXPECT_THAT(paused.output, HasSubstr(line));
  std::string status = vd_.status();
  EXPECT_THAT(status, HasSubstr("buffer: underruns 1, BURN-Free on, min drive buffer fill 0%"));
  EXPECT_THAT(status, Not(HasSubstr("incomplete")));
  EXPECT_THAT(bufferLineOfTheDisc(2), ::testing::StartsWith("underruns 1, BURN-Free on,"));
  // Every byte reached the disc: BURN-Free only cost time.
  EXPECT_NE(readFile(vd_.trayDisc(2)).find(pattern(kBytes)), std::string::npos);
}

TEST_P(DriveBufferRoles, WithoutBurnFreeAnUnderrunFailsTheWrite) {
  const Role& role = GetParam();
  vd_.set("burnfree", "off");
  ToolRun steady = write(false);
  ASSERT_EQ(steady.status, 0) << steady.output;
  EXPECT_THAT(vd_.status(), HasSubstr("buffer: underruns 0, BURN-Free off,"));
  vd_.take("0,0,0");

  ToolRun failed = write(true);
  EXPECT_NE(failed.status, 0) << failed.output;
  for (const std::string& line : role.withoutBurnFree) EXPECT_THAT(failed.output, HasSubstr(line));
  EXPECT_THAT(failed.output, Not(HasSubstr("finished successfully")));
  EXPECT_THAT(failed.output, Not(HasSubstr("Fixating...")));
  std::string status = vd_.status();
  EXPECT_THAT(status, HasSubstr("with an incomplete session, unusable"));
  EXPECT_THAT(status, HasSubstr("buffer: underruns 1, BURN-Free off, min drive buffer fill 0%"));
  std::string line = bufferLineOfTheDisc(2);
  EXPECT_THAT(line, ::testing::StartsWith("underruns 1, BURN-Free off,"));
  EXPECT_THAT(readFile(vd_.trayManifest(2)), HasSubstr("\nunusable: "));
  EXPECT_THAT(vd_.status(), HasSubstr("disc-0002.iso unusable"));
  // The disc put back from the tray still carries its record.
  vd_.insert("0,0,0", role.medium, vd_.trayDisc(2));
  EXPECT_THAT(vd_.status(), HasSubstr("    buffer: " + line + "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Programs, DriveBufferRoles,
    ::testing::Values(
        Role{"cdrecord",
             "CD-R",
             cdrecord,
             {"Min drive buffer fill was 0%", "BURN-Free was 1 times used.",
              "cdrecord: fifo was 1 times empty and "},
             {"Sense Key: 0x3 Medium Error, Segment 0",
              "Sense Code: 0x0C Qual 0x09 (write error - loss of streaming) Fru 0x0",
              "cdrecord: write track data: error after 2097152 bytes",
              "cdrecord: The current problem looks like a buffer underrun.",
              "cdrecord: Try to use 'driveropts=burnfree'.", "Min drive buffer fill was 0%",
              "cdrecord: fifo was 1 times empty and "},
             {"Drive buf size : 524288 = 512 KB", "FIFO size      : 524288 = 512 KB",
              "BURN-Free was never needed.", "cdrecord: fifo had 67 puts and 67 gets.",
              "cdrecord: fifo was 0 times empty and "}},
        Role{"growisofs",
             "DVD+R",
             growisofs,
             {"builtin_dd: "},
             {":-[ WRITE@LBA=400h failed with SK=3h/WRITE ERROR - LOSS OF STREAMING]: "
              "Input/output error",
              ":-( write failed: Input/output error"},
             {"builtin_dd: "}},
        Role{"cdrdao",
             "CD-R",
             cdrdao,
             {"Buffer fill min 0%/max 100%.", "Writing finished successfully."},
             {"ERROR: Write data failed.",
              "ERROR: write error - loss of streaming (sense key 3, code 0x0C, qualifier 0x09)",
              "ERROR: Writing failed - buffer under run?"},
             {"Writing finished successfully."}}),
    [](const ::testing::TestParamInfo<Role>& info) { return std::string(info.param.name); });

// At pace 0 there is no speed to keep up with: a pause is no underrun, and the record says
// nothing was measured.
TEST(DriveBufferNotPaced, APauseIsNoUnderrun) {
  Vdrive vd(Vdrive::Autoload::off);
  vd.set("burnfree", "off");
  vd.insert("0", "CD-R");
  writeFile(vd.scratch() / "data", pattern(kBytes));
  ToolRun r = vd.shell(
      "(head -c " + std::to_string(kHalf) + " '" + vd.scratch() / "data" +
      "'; sleep 0.3; tail -c +" + std::to_string(kHalf + 1) + " '" + vd.scratch() / "data" +
      "') | cdrecord-dummy dev=0,0,0 -multi tsize=" + std::to_string(kBytes / 2048) + "s -data -");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(hasLine(r.output, "Min drive buffer fill was 100%")) << r.output;
  EXPECT_TRUE(
      hasLine(r.output, "cdrecord: fifo was 0 times empty and 0 times full, min fill was 100%."));
  EXPECT_THAT(r.output, Not(HasSubstr("BURN-Free was")));  // off: cdrecord says nothing of it
  EXPECT_THAT(vd.status(), HasSubstr("buffer: underruns 0, BURN-Free off, min drive buffer fill "
                                     "100%, fifo 0 times empty and 0 times full, min fifo fill "
                                     "100%, max 100%, not paced"));
}

// cdrecord's progress lines count what the drive has written: the megabytes a line shows and
// what its fifo and buffer hold never add up to more than the track, lines keep coming while
// the buffers empty, and the whole track shows as written once, on its last line. The track
// is smaller than the fifo and buffer together, so all of it is in at once.
TEST(CdrecordDummyProgress, ShowsWhatTheDriveWroteAtThePaceItWrites) {
  Vdrive vd(Vdrive::Autoload::off);
  vd.insert("0,0,0", "CD-R");
  // 4x at pace 0.5: about 1.2 MB a second through 1 MB of drive buffer and 2 MB of fifo.
  vd.set("pace", "0.5");
  vd.set("buffer", "1024");
  vd.set("fifo", "2048");
  constexpr int64_t kTrack = 2 << 20;
  writeFile(vd.scratch() / "data", pattern(kTrack));
  ToolRun w = vd.shell("cat '" + std::string(vd.scratch() / "data") +
                       "' | cdrecord-dummy dev=0,0,0 gracetime=2 speed=4 -v tsize=" +
                       std::to_string(kTrack / 2048) + "s -data -");
  ASSERT_EQ(w.status, 0) << w.output;
  struct Line {
    int written, total, fifo, buf;
  };
  std::vector<Line> lines;
  std::stringstream out(w.output);
  for (std::string piece; std::getline(out, piece, '\r');) {
    Line l{};
    if (std::sscanf(piece.c_str(), "Track 01: %d of %d MB written (fifo %d%%) [buf %d%%]",
                    &l.written, &l.total, &l.fifo, &l.buf) == 4) {
      lines.push_back(l);
    }
  }
  ASSERT_GE(lines.size(), 3u) << w.output;
  int last = 0;
  for (const Line& l : lines) {
    SCOPED_TRACE(std::to_string(l.written) + " MB, fifo " + std::to_string(l.fifo) + "%, buf " +
                 std::to_string(l.buf) + "%");
    EXPECT_EQ(l.total, 2);
    EXPECT_GE(l.written, last);
    last = l.written;
    // Each fill is rounded to a whole percent.
    const double held = (l.fifo - 0.5) / 100 * (2 << 20) + (l.buf - 0.5) / 100 * (1 << 20);
    EXPECT_LE(l.written * double(1 << 20) + held, kTrack);
  }
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const Line& l) { return l.written == 2; }),
            1)
      << w.output;
  EXPECT_EQ(lines.back().written, 2);
  // The disc holds the track.
  EXPECT_EQ(bytesOf(vd.discImage(), 0, kTrack), pattern(kTrack));
}
