// The message rules of growisofs, dvd+rw-format, cdrdao and the verify program, line by line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Log.h"
#include "media/Cdrdao.h"
#include "media/GrowisofsProgress.h"
#include "media/MediumInfo.h"
#include "media/VerifyProgress.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

// Turns the hints into std::string so that the matchers can compare and print them.
std::vector<std::string> texts(const std::vector<String>& hints) {
  std::vector<std::string> out;
  for (const String& h : hints) out.push_back(h.str());
  return out;
}

// All steps go through one GrowisofsProgress and one medium, so their order matters: the 60% step
// fixes where the new data begins, and the 80% step is measured from there, (80 - 60) / (100 - 60)
// = 50%. The start block in "-C 0,120000" leaves 2295104 - 120000 = 2175104 blocks.
TEST(GrowisofsProgress, LinesOfASessionRun) {
  struct Step {
    const char* line;
    // The exact hints the line must give, in order; an empty list means it must give none.
    std::vector<std::string> hints;
    int writerPercent;  // -1: unchanged
    // Blocks free when the run begins: the disc's total less the start block of the new session.
    int32_t blocksCurrent;
    // Blocks free after what counts as written. The last step takes 250000 extents from the disc's
    // total, 2295104 - 250000 = 2045104, and not from blocksCurrent.
    int32_t blocksRemaining;
  };
  // One run that adds a session: the earlier sessions end at block 120000, so the first
  // percentage mkisofs prints is where the new data begins. Until mkisofs tells what it
  // wrote, nothing counts as written.
  const Step steps[] = {
      {"Executing 'mkisofs -C 0,120000 -joliet . | builtin_dd of=/dev/scd0 obs=32k seek=7500'",
       {}, -1, 2175104, 2175104},
      {"I: -input-charset not specified, using utf-8 (detected in locale settings)", {}, -1, 2175104, 2175104},
      {" 60.00% done, estimate finish Sun Dec 20 20:36:40 2026", {"percentDone 0.000000"}, 0, 2175104, 2175104},
      {" 80.00% done, estimate finish Sun Dec 20 20:36:41 2026", {"percentDone 50.000000"}, 50, 2175104, 2175104},
      {"Total translation table size: 0", {}, -1, 2175104, 2175104},
      {"12 3", {"KByte 24"}, -1, 2175104, 2175104},
      {"250000 extents written (488 MB)", {"percentDone 100"}, -1, 2175104, 2045104},
  };
  MediumInfo medium;
  Log log;
  GrowisofsProgress progress(log, medium, "/dev/scd0");
  // Holds before a line is read; the block numbers in the steps are this total less something.
  EXPECT_EQ(medium.blocksTotal, 2295104);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.line);
    GrowisofsProgress::Effect effect = progress.growisofsLine(s.line);
    EXPECT_FALSE(effect.failure);
    EXPECT_THAT(texts(effect.hints), ElementsAreArray(s.hints));
    // An empty writerPercent becomes -1, so a line that must leave the percentage alone differs
    // from one that sets it to 0.
    EXPECT_EQ(effect.writerPercent.value_or(-1), s.writerPercent);
    EXPECT_EQ(medium.blocksCurrent, s.blocksCurrent);
    EXPECT_EQ(medium.blocksRemaining, s.blocksRemaining);
  }
  // An extent is 2 KB, so 250000 extents are 500000 KB. The progress line "12 3" is read by the
  // same rule and gives "KByte 24".
  EXPECT_EQ(medium.imageSizeInKBytes, 500000);
  // The capacity hint gives total, current and remaining in KB, each twice its block count:
  // 2295104, 2175104 and 2045104 blocks.
  EXPECT_EQ(progress.capacityHint().str(), "capacity 4590208 4350208 4090208");
}

// The lines here are independent, so each row gets a medium and a parser of its own. The byte
// counts become blocks of 2048: 1048576 bytes are 512 blocks, which leaves 2295104 - 512 =
// 2294592. The row with 0/0 must give no percentage, as there is nothing to divide by. 45.67 comes
// back as 45.669998 because it passes through a single precision float.
TEST(GrowisofsProgress, LinesOfAFirstSessionAndOfAnImage) {
  struct Case {
    const char* line;
    std::vector<std::string> hints;
    int writerPercent;
    int32_t blocksRemaining;
  };
  const Case cases[] = {
      // Without an earlier session the percentages stand as mkisofs prints them.
      {" 45.67% done, estimate finish Sun Dec 20 20:36:40 2026", {"percentDone 45.669998"}, 45,
       2295104},
      // growisofs copying an image file: bytes done of bytes in all; what is done so far
      // counts as written.
      {"  1048576/4194304 ( 25.0%) @0.7x, remaining 0:05", {"percentDone 25.000000"}, 25, 2294592},
      {"  4194304/4194304 (100.0%) @0.7x, remaining 0:00", {"percentDone 100.000000"}, 100, 2293056},
      {"       0/0 ( 0.0%) @0x, remaining ??", {}, -1, 2295104},
      // The genisoimage that Debian's growisofs runs names itself.
      {"Executing 'genisoimage -C 16,2000 . | builtin_dd of=/dev/scd0'", {}, -1, 2293104},
      {"/dev/scd0: \"Current Write Speed\" is 4.1x1352KBps.", {}, -1, 2295104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MediumInfo medium;
    Log log;
    GrowisofsProgress progress(log, medium, "/dev/scd0");
    GrowisofsProgress::Effect effect = progress.growisofsLine(c.line);
    EXPECT_FALSE(effect.failure);
    EXPECT_THAT(texts(effect.hints), ElementsAreArray(c.hints));
    EXPECT_EQ(effect.writerPercent.value_or(-1), c.writerPercent);
    EXPECT_EQ(medium.blocksRemaining, c.blocksRemaining);
  }
  MediumInfo medium;
  Log log;
  GrowisofsProgress progress(log, medium, "/dev/scd0");
  progress.growisofsLine("Executing 'genisoimage -C 16,2000 . | builtin_dd of=/dev/scd0'");
  // The table compares blocksRemaining alone; this repeats the genisoimage row to show that
  // blocksCurrent drops by the start block too.
  EXPECT_EQ(medium.blocksCurrent, 2295104 - 2000);
}

TEST(GrowisofsProgress, FailureLines) {
  struct Case {
    const char* line;
    const char* failure;
    // A device that cannot be opened is tried again; a disc of another kind is not; the
    // other failures end the attempt.
    ErrorKind kind;
  };
  const Case cases[] = {
      {":-( unable to open64(\"/dev/scd0\",O_RDONLY): No such file or directory",
       "unable to open /dev/scd0", ErrorKind::DeviceUnavailable},
      {":-[ SENSE KEY=3 ASC=0C ASCQ=00 WRITE ERROR]", ":-[ SENSE KEY=3 ASC=0C ASCQ=00 WRITE ERROR]",
       ErrorKind::Other},
      {":-[ LBA=1234 out of range]", ":-[ LBA=1234 out of range]", ErrorKind::Other},
      {":-[ WRITE@LBA=1a2bh failed with SK=3h/ASC=0Ch/ACQ=09h]: Input/output error",
       ":-[ WRITE@LBA=1a2bh failed with SK=3h/ASC=0Ch/ACQ=09h]: Input/output error",
       ErrorKind::Other},
      {":-( /dev/scd0: media is not recognized as recordable DVD: 9", "disc is not a DVD",
       ErrorKind::WrongMedium},
  };
  for (const Case& c : cases) {
    MediumInfo medium;
    Log log;
    GrowisofsProgress progress(log, medium, "/dev/scd0");
    GrowisofsProgress::Effect effect = progress.growisofsLine(c.line);
    ASSERT_TRUE(effect.failure) << c.line;
    EXPECT_EQ(effect.failure->str(), c.failure);
    EXPECT_EQ(effect.failureKind, c.kind) << c.line;
  }
  // A blanking run reads only the byte counts.
  MediumInfo medium;
  Log log;
  GrowisofsProgress blank(log, medium, "/dev/scd0");
  EXPECT_FALSE(blank.blankLine(":-( unable to open64(\"/dev/scd0\")").failure);
  EXPECT_THAT(texts(blank.blankLine(" 2147483648/4700372992 (45.7%) @4x").hints),
              ElementsAre("percentDone 45.000000"));
}

TEST(GrowisofsProgress, FormatLines) {
  GrowisofsProgress::Effect effect = GrowisofsProgress::formatLine("* formatting 12.3%");
  EXPECT_THAT(texts(effect.hints), ElementsAre("percentDone 12.300000"));
  EXPECT_EQ(effect.writerPercent.value_or(-1), 12);
  effect = GrowisofsProgress::formatLine("* formatting 1e38%");
  EXPECT_THAT(texts(effect.hints), ElementsAre("percentDone 100.000000"));
  EXPECT_EQ(effect.writerPercent.value_or(-1), 100);
  EXPECT_FALSE(effect.failure);
  // A CD in the writer: dvd+rw-format's own words become the reason.
  effect = GrowisofsProgress::formatLine(
      ":-( mounted media doesn't appear to be DVD\xC2\xB1RW or DVD-RAM");
  ASSERT_TRUE(effect.failure);
  EXPECT_EQ(effect.failure->str(), "disc is not a DVD");
  EXPECT_EQ(effect.failureKind, ErrorKind::WrongMedium);
  // Numbers past any disc in a run's lines: read as the largest a disc can mean.
  MediumInfo medium;
  Log log;
  GrowisofsProgress run(log, medium, "/dev/scd0");
  effect = run.growisofsLine("Executing 'mkisofs -C 0,-2146245847 -R . | builtin_dd of=/dev/scd0'");
  EXPECT_EQ(medium.blocksCurrent, 2295104);
  effect = run.growisofsLine("9223372036854775807 extents written");
  EXPECT_EQ(medium.imageSizeInKBytes, 2147483646);
  effect = run.growisofsLine("  9223372036854775807/9223372036854775807 ( 99.9%) @0.7x");
  EXPECT_THAT(texts(effect.hints), ElementsAre("percentDone 100.000000"));
  effect = GrowisofsProgress::formatLine("* BD/DVD+RW/-RAM format utility by <appro@fy.chalmers.se>");
  EXPECT_THAT(effect.hints, IsEmpty());
  EXPECT_FALSE(effect.writerPercent);
}

// Each row starts from a fresh medium. The table row for track 1 as DATA sets copyFlag; track 2 as
// DATA and track 1 as AUDIO leave it at 0.
TEST(Cdrdao, TrackTableAndProgressLines) {
  struct Case {
    const char* line;
    int kind;
    // Compared for write progress rows alone. A line that names no buffer reads as 100, and a
    // total of 0 is passed on as it stands, so whoever computes a percentage from it has to guard
    // the division.
    int written, total, buffer;
    int copyFlag;
  };
  const Case cases[] = {
      {" 1     DATA    4      00:00:00(     0)     05:11:50( 23375)", Cdrdao::kNoProgress, 0, 0, 100, 1},
      {" 2     DATA    4      05:11:50( 23375)     07:00:00( 31500)", Cdrdao::kNoProgress, 0, 0, 100, 0},
      {" 1     AUDIO   0      00:00:00(     0)     03:20:00( 15000)", Cdrdao::kNoProgress, 0, 0, 100, 0},
      {"Wrote 12 of 600 MB (Buffer 97%).", Cdrdao::kWriteProgress, 12, 600, 97, 0},
      {"Wrote 600 of 600 MB.", Cdrdao::kWriteProgress, 600, 600, 100, 0},
      {"Wrote 3 of 0 MB (Buffer 100%).", Cdrdao::kWriteProgress, 3, 0, 100, 0},
      {"Track 1: Copying data...", Cdrdao::kNoProgress, 0, 0, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MediumInfo medium;
    Log log;
    Cdrdao cdrdao(log, "cdrdao", &medium);
    cdrdao.interpret(c.line);
    EXPECT_EQ(cdrdao.progressKind(), c.kind);
    if (c.kind == Cdrdao::kWriteProgress) {
      EXPECT_EQ(cdrdao.writtenMB(), c.written);
      EXPECT_EQ(cdrdao.totalMB(), c.total);
      EXPECT_EQ(cdrdao.bufferFill(), c.buffer);
    }
    EXPECT_EQ(medium.copyFlag, c.copyFlag);
  }
  // A progress line after a table line is a progress line again, and the latest error is kept.
  MediumInfo medium;
  Log log;
  Cdrdao cdrdao(log, "cdrdao", &medium);
  cdrdao.interpret("Wrote 1 of 2 MB (Buffer 50%).");
  cdrdao.interpret("ERROR: Cannot open SCSI device '0,1,0'");
  // The error line must clear the progress kind, or the earlier "Wrote 1 of 2 MB" would look like
  // news.
  EXPECT_EQ(cdrdao.progressKind(), Cdrdao::kNoProgress);
  cdrdao.interpret("ERROR: Cannot setup source device 0,1,0.");
  // The text is kept without its "ERROR: " prefix.
  EXPECT_EQ(cdrdao.lastError().str(), "Cannot setup source device 0,1,0.");
}

// The written amount is current less remaining, in blocks of 2 KB, and the result is cut to a
// whole number. For 175 MB that is 179200 of 360000 KB, 49.8%, so 49; for 400 MB it is 409600 of
// 500000 KB, 81.9%, so 81. With 100 and 200 the difference is negative, so the estimate of 100 MB
// applies, as it does for 0 and 0.
TEST(VerifyProgress, PercentOfTheWrittenData) {
  struct Case {
    int32_t current, remaining, secSize;
    const char* line;
    int percent;  // -1: not a progress line
  };
  const Case cases[] = {
      // 180000 blocks of 2048 bytes written: 360000 KB.
      {300000, 120000, 2048, "   175 MB compared", 49},
      {300000, 120000, 2048, "0 MB compared", 0},
      // Nothing known of the write: 100 MB.
      {0, 0, 2048, "    50 MB compared", 50},
      {100, 200, 2048, "50", 50},
      // A DVD+RW session of 250000 extents.
      {2295104, 2045104, 2048, "  400 MB compared", 81},
      // More than the estimate, or a number past any disc: 100, never more.
      {0, 0, 2048, "   150 MB compared", 100},
      {300000, 120000, 2048, "9223372036854775807 MB compared", 100},
      {300000, 120000, 2048, "error: /a: contents differ at byte 3", -1},
      {300000, 120000, 2048, "verify failed: /a: contents differ at byte 3", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MediumInfo medium;
    medium.blocksCurrent = c.current;
    medium.blocksRemaining = c.remaining;
    medium.secSize = c.secSize;
    VerifyProgress verify(medium);
    std::optional<int> percent = verify.line(c.line);
    EXPECT_EQ(percent.value_or(-1), c.percent);
  }
}

// Progress lines between and after the errors must not replace the explanation that was kept.
TEST(VerifyProgress, CountsErrorsAndKeepsTheLastExplanation) {
  MediumInfo medium;
  VerifyProgress verify(medium);
  for (const char* line : {"     0 MB compared", "error: /a: missing on the disc", "     1 MB compared",
                           "error: /b: size differs", "error: /c: on the disc but not in the source",
                           "     2 MB compared"}) {
    verify.line(line);
  }
  EXPECT_EQ(verify.errors(), 3);
  EXPECT_EQ(verify.lastLine().str(), "error: /c: on the disc but not in the source");
  verify.line("verify failed: 3 differences, the first /a: missing on the disc");
  EXPECT_EQ(verify.lastLine().str(), "verify failed: 3 differences, the first /a: missing on the disc");
  // The closing "verify failed" line replaces the explanation but is not counted as one more
  // error.
  EXPECT_EQ(verify.errors(), 3);
}

}  // namespace
