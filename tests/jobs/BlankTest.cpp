// The blank command's choices, the progress estimate and blanking against a scripted
// cdrecord.
#include <gtest/gtest.h>

#include "JobTestSupport.h"
#include "core/Exception.h"
#include "jobs/Blank.h"

namespace {

using drivetest::DriveFixture;
using drivetest::kDiscPresent;
using jobtest::JobHarness;

TEST(BlankTypeTest, ChoiceFromTheCommandLine) {
  // The type is matched as a whole word, so "allfast" and "xall" fall back to "help", as a missing
  // type does. Doubled and trailing blanks are skipped, and "all" wins over "fast" even when it
  // comes second.
  const std::pair<const char*, const char*> cases[] = {
      {"blank all", "all"},      {"blank fast", "fast"},    {"blank", "help"},
      {"blank allfast", "help"}, {"blank fast all", "all"}, {"blank session", "session"},
      {"blank  fast  ", "fast"}, {"blank xall", "help"},
  };
  for (const auto& [line, type] : cases) {
    EXPECT_EQ(Blank::blankType(line).str(), type) << line;
  }
}

// The estimates are whole seconds with the fraction cut off: 69 * 12 / 10 is 82.8 and gives 82,
// 488 * 12 / 10 is 585.6 and gives 585.
TEST(BlankEstimateTest, SecondsAndPercent) {
  // A fast blank at speed 4: (60 + 9) * 12 / 10.
  EXPECT_EQ(Blank::estimateSeconds("fast", 4, 359849), 82);
  EXPECT_DOUBLE_EQ(Blank::percentDone(41, 82), 50.0);
  // A full blank of an 80-minute CD at speed 10: (479 + 9) * 12 / 10.
  EXPECT_EQ(Blank::estimateSeconds("all", 10, 359849), 585);
  // No capacity known.
  EXPECT_EQ(Blank::estimateSeconds("all", 10, 0), 5760);
  // Speeds of 0 or less count as 1.
  EXPECT_EQ(Blank::estimateSeconds("fast", 0, 0), (240 + 9) * 12 / 10);
  EXPECT_EQ(Blank::estimateSeconds("fast", -3, 0), (240 + 9) * 12 / 10);
  // Past the estimate the progress stays just below complete.
  EXPECT_DOUBLE_EQ(Blank::percentDone(82, 82), 99.0);
  // Uncapped, 500 of 82 seconds would be over 600 percent. Staying at 99 keeps 100 for the real
  // end of the blank.
  EXPECT_DOUBLE_EQ(Blank::percentDone(500, 82), 99.0);
}

class BlankTest : public DriveFixture {
 protected:
  // The scripted inquiry reports a disc and ejecting on reservation is off, so a command gets to
  // blanking with no wait for a disc. The speed set here is the "speed=4" in the expected calls.
  void SetUp() override {
    DriveFixture::SetUp();
    configure("ejectOnReservation=false\nejectOnDone=true\n");
    answer("inq", kDiscPresent);
    client.request.options.speed = 4;
  }
  JobHarness client{config_, log_};
};

TEST_F(BlankTest, CommandBlanksReportsProgressAndFreesTheWriter) {
  answer("blank", "Blanking time:   1.000s\n");
  // Needed for the "CDRECORD " line checked below, which passes on the scripted output.
  client.showCdrecord = true;
  Blank::command(client.job(), "blank fast");
  auto has = [&](const std::string& line) {
    return std::find(client.lines.begin(), client.lines.end(), line) != client.lines.end();
  };
  EXPECT_TRUE(has("HINT writer reserved"));
  EXPECT_TRUE(has("HINT CD detected"));
  EXPECT_TRUE(has("HINT cdrecord started"));
  EXPECT_TRUE(has("CDRECORD Blanking time:   1.000s"));
  EXPECT_EQ(client.lines.back(), "HINT percentDone 100.000000");
  const std::vector<std::string> all = calls();
  // Searched for rather than taken as the last call, because the second TOC read and the eject
  // follow it.
  EXPECT_NE(std::find(all.begin(), all.end(), "dev=0,0,0 blank=fast speed=4 -v"), all.end());
  // ATIP and TOC before, TOC after, then the eject of ejectOnDone.
  EXPECT_EQ(callsOf("-atip"), 1);
  EXPECT_EQ(callsOf("-toc"), 2);
  EXPECT_EQ(all.back(), "dev=0,0,0 -eject");
  EXPECT_EQ(client.drives.writers[0].state(), DriveState::Free);
  EXPECT_EQ(client.drives.writers[0].percent(), 100);
  EXPECT_EQ(client.drives.writerQueue.count(), 0);
}

TEST_F(BlankTest, GracetimeIsPassedOnlyWhenConfigured) {
  configure("ejectOnReservation=false\ngracetime=3\n");
  // runCdrecordBlank is called without the reservation that Blank::command makes, so the held
  // writer is set by hand; -1 stands for none.
  client.held.writer = 0;
  Blank::runCdrecordBlank(client.job(), "all");
  EXPECT_EQ(calls().back(), "dev=0,0,0 blank=all gracetime=3 speed=4 -v");
}

TEST_F(BlankTest, FailuresGiveTheSenseTextOrUnknownAndFreeTheWriter) {
  // The message comes from the parentheses of the sense code line, or is the general one without
  // such a line. The last case exits with 0 and must still fail, because cdrecord asked for the
  // disc to be reloaded.
  struct Case {
    const char* output;
    int rc;
    const char* message;
  };
  const Case cases[] = {
      {"CDB:  A1 00 00 00 00 00\nSense Key: 0x5 Illegal Request, Segment 0\n"
       "Sense Code: 0x30 Qual 0x05 (cannot write medium - incompatible format) Fru 0x0\n",
       255, "cannot write medium - incompatible format"},
      {"wodim: Some error\n", 1, "unknown cdrecord error"},
      {"Re-load disk and hit <CR>\n", 0, "Hardware error. Try again!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    answer("blank", c.output, c.rc);
    // The recorded calls add up over the cases, so only the difference counts.
    const int ejectsBefore = callsOf("-eject");
    try {
      Blank::command(client.job(), "blank all");
      // ADD_FAILURE does not throw, so the checks after the catch still run.
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message.str(), c.message);
    }
    // The disc is still in the writer and ejectOnDone is set: ejected on the way out.
    EXPECT_EQ(callsOf("-eject"), ejectsBefore + 1);
    // The next case uses the same client, so a writer or queue entry left behind would disturb it.
    EXPECT_EQ(client.drives.writers[0].state(), DriveState::Free);
    EXPECT_EQ(client.drives.writerQueue.count(), 0);
    EXPECT_EQ(client.held.writer, -1);
  }
}

}  // namespace
