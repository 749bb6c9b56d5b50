// cdrecord's messages as the parser reads them: fields, sense table, progress, and the
// messages that stop a write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DriveTestSupport.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "media/Cdrecord.h"
#include "media/MediumInfo.h"

namespace {

// A parser that runs no program: lines are fed to `interpret` directly.
struct Parser {
  // The medium and the log stand before the parser because members are built in the order of
  // declaration and the parser is given both.
  MediumInfo medium;
  Log log;
  Cdrecord cdrecord{log, "/bin/true", "0,0,0", &medium};

  // The kind of the exception that stopped the last feed.
  ErrorKind kind = ErrorKind::Other;

  // Feeds every line; returns the text of the exception that stopped it, or "".
  std::string feed(const std::vector<std::string>& lines) {
    // The first exception ends the feed and the lines behind it are not read. Without an
    // exception, kind keeps the value it had.
    try {
      for (const std::string& line : lines) cdrecord.interpret(line.c_str());
    } catch (const Exception& e) {
      kind = e.kind;
      return e.message.str();
    }
    return "";
  }
};

TEST(CdrecordTest, ArgumentListStartsWithTheDevice) {
  MediumInfo medium;
  Log log;
  Cdrecord cdrecord(log, "cdrecord", "1,2,0", &medium);
  // The count includes the program name at index 0, so the device is argument 1.
  ASSERT_EQ(cdrecord.argCount(), 2);
  EXPECT_STREQ(cdrecord.arg(1), "dev=1,2,0");
}

class CdrecordConfigTest : public drivetest::DriveFixture {};

TEST_F(CdrecordConfigTest, WriterAddressAndSimulationVariant) {
  Cdrecord second(log_, config(), 1, nullptr);
  EXPECT_STREQ(second.program(), ScriptedCdrecord::kScript);
  EXPECT_STREQ(second.arg(1), "dev=0,1,0");
  try {
    Cdrecord third(log_, config(), 2, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "no writer 2 configured");
  }
  configure("simulation=true\n");
  EXPECT_EQ(Cdrecord::configuredProgram(config()).str(),
            std::string(ScriptedCdrecord::kScript) + "-dummy");
  // A path the checks already resolved to the variant stays as it is.
  configure("simulation=true\ncdrecordPath=/opt/bin/cdrecord-dummy\n");
  EXPECT_EQ(Cdrecord::configuredProgram(config()).str(), "/opt/bin/cdrecord-dummy");
}

TEST(CdrecordTest, FailedCommandKeepsSenseDataAndDescription) {
  // The first byte of the CDB line is the opcode under which the following sense lines are stored,
  // here 0. The numbers are read as hexadecimal. The closing line of this command must not count
  // as a clean finish because sense data came before it.
  Parser p;
  p.feed({"Executing 'test unit ready' command on Bus 0 Target 0, Lun 0 timeout 40s",
          "CDB:  00 00 00 00 00 00", "status: 0x2 (CHECK CONDITION)",
          "Sense Key: 0x2 Not Ready, Segment 0",
          "Sense Code: 0x3A Qual 0x00 (medium not present) Fru 0x0",
          "cmd finished after 0.001s timeout 40s"});
  EXPECT_EQ(p.cdrecord.senseKey(0), 2);
  EXPECT_EQ(p.cdrecord.senseCode(0), 0x3A);
  EXPECT_EQ(p.cdrecord.senseQual(0), 0);
  EXPECT_EQ(p.cdrecord.senseDescription(0).value_or("none").str(), "medium not present");
  EXPECT_EQ(p.cdrecord.firstFailedOpcode(), 0);
  EXPECT_EQ(p.cdrecord.lastFailedOpcode(), 0);
  // A failed command is not a clean finish.
  EXPECT_EQ(p.cdrecord.cleanFinishes(0), 0);
  EXPECT_EQ(p.cdrecord.errorText().value_or("none").str(), "medium not present");
}

TEST(CdrecordTest, CleanFinishesAreCountedPerOpcodeAndANewCommandClearsItsEntry) {
  Parser p;
  // Opcode 0 is sent three times, first with sense data and then twice without, which gives two
  // clean finishes. The command 12 in between has a count of its own.
  p.feed({"CDB:  00 00 00 00 00 00", "Sense Key: 0x2 Not Ready",
          "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0",
          "cmd finished after 0.001s", "CDB:  00 00 00 00 00 00", "cmd finished after 0.001s",
          "CDB:  12 00 00 00 24 00", "cmd finished", "CDB:  00 00 00 00 00 00", "cmd finished"});
  EXPECT_EQ(p.cdrecord.cleanFinishes(0), 2);
  EXPECT_EQ(p.cdrecord.cleanFinishes(0x12), 1);
  // The later clean command of opcode 0 cleared its sense data, but the first failure
  // stays the first.
  EXPECT_EQ(p.cdrecord.senseCode(0), 0);
  EXPECT_FALSE(p.cdrecord.senseDescription(0).has_value());
  EXPECT_EQ(p.cdrecord.firstFailedOpcode(), 0);
  // The error text is looked up under the first failed opcode. That entry was cleared by the later
  // command, so there is nothing left to report even though the opcode is remembered.
  EXPECT_FALSE(p.cdrecord.errorText().has_value());
}

TEST(CdrecordTest, DescriptionIsCutAndNeedsParenthesesInOrder) {
  Parser p;
  // The first text is cut to 45 characters and ends in the word "and". In the second the closing
  // parenthesis comes before the opening one, so no description is stored, but the code and the
  // failed opcode still are.
  p.feed({"CDB:  2A 00 00 00 00 00",
          "Sense Code: 0x30 Qual 0x05 (cannot write medium - incompatible format and more words) "
          "Fru 0x0",
          "CDB:  35 00", "Sense Code: 0x2C Qual 0x00 )odd( Fru 0x0"});
  EXPECT_EQ(p.cdrecord.senseDescription(0x2A).value_or("none").str(),
            std::string("cannot write medium - incompatible format and more words").substr(0, 45));
  EXPECT_FALSE(p.cdrecord.senseDescription(0x35).has_value());
  EXPECT_EQ(p.cdrecord.firstFailedOpcode(), 0x2A);
  EXPECT_EQ(p.cdrecord.lastFailedOpcode(), 0x35);
  EXPECT_EQ(p.cdrecord.senseCode(0x35), 0x2C);
  // The description of the first failed command explains the run.
  EXPECT_EQ(p.cdrecord.errorText()->length(), 45);
}

TEST(CdrecordTest, SenseLineWithOneNumberOrBeforeAnyCommandChangesNoEntry) {
  Parser p;
  // Without a CDB line there is no opcode to store the sense data under, so the line is ignored
  // instead of landing in some entry. The second feed has an opcode but lacks the qualifier, and a
  // half-read line changes nothing either.
  p.feed({"Sense Code: 0x3A Qual 0x00 (medium not present)"});
  EXPECT_EQ(p.cdrecord.firstFailedOpcode(), -1);
  p.feed({"CDB:  00 00", "Sense Code: 0x3A (medium not present)"});
  EXPECT_EQ(p.cdrecord.firstFailedOpcode(), -1);
  EXPECT_EQ(p.cdrecord.senseCode(0), 0);
}

TEST(CdrecordTest, MediumLinesFillTheRecord) {
  Parser p;
  p.feed({"Blocks total: 359849 Blocks current: 359849 Blocks remaining: 59335",
          "Current Secsize: 2352", "  Is erasable", "Manuf. index: 3",
          "Starting to write CD/DVD at speed 8 in real TAO mode for single session."});
  EXPECT_EQ(p.medium.blocksTotal, 359849);
  EXPECT_EQ(p.medium.blocksCurrent, 359849);
  EXPECT_EQ(p.medium.blocksRemaining, 59335);
  EXPECT_EQ(p.medium.secSize, 2352);
  EXPECT_EQ(p.medium.erasable, 1);
  EXPECT_EQ(p.medium.manufIndex, 3);
  EXPECT_EQ(p.medium.writeSpeed, 8);
  EXPECT_EQ(p.medium.singleSession, 1);
  // The second feed overwrites the values of the first. The line for a disc that is not erasable
  // also contains the word erasable, so the two forms must be told apart. A speed of 0 is stored
  // as 1.
  p.feed({"  Is not erasable",
          "Starting to write CD/DVD at speed 0 in real TAO mode for multi session."});
  EXPECT_EQ(p.medium.erasable, 0);
  EXPECT_EQ(p.medium.writeSpeed, 1);
  EXPECT_EQ(p.medium.singleSession, 0);
}

TEST(CdrecordTest, ProgressKindAndFifo) {
  struct Case {
    const char* line;
    int kind;
    int fifo;
  };
  const Case cases[] = {
      {"Blocks total: 1 Blocks current: 1 Blocks remaining: 1", Cdrecord::kCapacity, 0},
      {"Blocks total: 1 Blocks current: 1", Cdrecord::kNoProgress, 0},
      {"Track 01:    9 of  586 MB written (fifo  97%) [buf  99%]   8.1x.", Cdrecord::kTrackProgress,
       97},
      {"Track 01:   12 of  600 MB written.", Cdrecord::kTrackProgress, 100},
      {"Fixating...", Cdrecord::kNoProgress, 100},
  };
  // One parser reads all the lines, so their order matters: the fifo value stays 0 until the first
  // track line. A track line without a fifo figure counts as 100, and a capacity line needs all
  // three numbers to be recognised.
  Parser p;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    p.feed({c.line});
    EXPECT_EQ(p.cdrecord.progressKind(), c.kind);
    EXPECT_EQ(p.cdrecord.fifo(), c.fifo);
  }
}

TEST(CdrecordTest, MegabytesOfTracks) {
  Parser p;
  // Both start at -1 so that the checks below fail if getMB leaves one of them unwritten.
  int written = -1;
  int total = -1;
  // The total is the sum of the announced tracks, 586 + 14 = 600. The third track names no size
  // and adds nothing.
  p.feed({"Track 01: data   586 MB", "Track 02: audio   14 MB", "Track 03: data MB"});
  p.cdrecord.getMB(written, total);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(total, 600);
  p.feed({"Track 01:   12 of  600 MB written."});
  p.cdrecord.getMB(written, total);
  EXPECT_EQ(written, 12);
  // A complete track moves to the finished megabytes.
  p.feed({"Track 01:  600 of  600 MB written (fifo 100%)"});
  p.cdrecord.getMB(written, total);
  EXPECT_EQ(written, 600);
  // cdrecord repeats the last line of a track: it is counted once.
  p.feed({"Track 01:  600 of  600 MB written (fifo 100%)"});
  p.cdrecord.getMB(written, total);
  EXPECT_EQ(written, 600);
  // The finished 600 MB of the first track and the 5 MB of the current one make 605. Had the
  // repeated line been counted again, this would be 1205.
  p.feed({"Track 02:    5 of   14 MB written (fifo 100%)"});
  p.cdrecord.getMB(written, total);
  EXPECT_EQ(written, 605);
}

TEST(CdrecordTest, MessagesThatStopAWrite) {
  struct Case {
    std::vector<std::string> lines;
    int singleSession;
    bool overburn;
    std::string thrown;
    bool blanking = false;
    // Branched on: the stop before a multi-session write (the write is done again) and a
    // disc without a writable address (the session query calls it closed).
    ErrorKind kind = ErrorKind::Other;
  };
  const std::string chance = "Last chance to quit, starting real write in 9 seconds.";
  const std::string blocks = "Blocks total: 359849 Blocks current: 359849 Blocks remaining: ";
  const Case cases[] = {
      {{"wodim: Cannot read first writable address"},
       1,
       false,
       "can't read first writable address",
       false,
       ErrorKind::DiscClosed},
      {{"Re-load disk and hit <CR>"}, 1, false, "Hardware error. Try again!"},
      {{"Trying to use high speed medium on low speed writer."},
       1,
       false,
       "Trying to use high speed medium on low speed writer."},
      {{"WARNING: Data may not fit on current disk.", chance}, 1, false, "may not fit"},
      {{"WARNING: Data may not fit on current disk.", chance}, 1, true, ""},
      {{blocks + "11249", chance},
       0,
       false,
       "restartWithoutMulti",
       false,
       ErrorKind::MustCloseDisc},
      {{blocks + "11250", chance}, 0, false, ""},
      {{blocks + "100", chance}, 1, false, ""},
      {{chance}, 1, false, ""},
      // A blank of a written disc announces itself the same way and goes on.
      {{blocks + "0", chance}, 0, false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.front() + (c.overburn ? " with overburn" : ""));
    Parser p;
    p.medium.singleSession = c.singleSession;
    if (c.overburn) p.cdrecord.setOverburnAllowed();
    if (c.blanking) p.cdrecord.setBlanking();
    EXPECT_EQ(p.feed(c.lines), c.thrown);
    EXPECT_EQ(p.kind, c.kind);
  }
}

TEST(CdrecordTest, ErrorTextFallsBackToFitAndUnknownMedium) {
  {
    Parser p;
    p.feed({"WARNING: Data may not fit on current disk."});
    EXPECT_EQ(p.cdrecord.errorText().value_or("none").str(), "may not fit");
  }
  {
    // An index of -1 means the disc was asked and not identified, which differs from the starting
    // value -2. Only the first gives a hint about the kind of disc.
    Parser p;
    p.feed({"Manuf. index: -1"});
    EXPECT_EQ(p.cdrecord.errorText().value_or("none").str(), "perhaps a DVD+RW");
  }
  {
    Parser p;  // index -2: never read
    EXPECT_FALSE(p.cdrecord.errorText().has_value());
  }
  {
    // The parser may be built without a medium record. Lines that would fill it must then be
    // accepted without touching the null pointer, and they leave no error text.
    Log log;
    Cdrecord withoutMedium(log, "/bin/true", "0,0,0", nullptr);
    withoutMedium.interpret("Manuf. index: -1");
    withoutMedium.interpret("Blocks total: 1 Blocks current: 1 Blocks remaining: 1");
    EXPECT_FALSE(withoutMedium.errorText().has_value());
  }
}

// The error of a failed run: an unidentified disc is of its kind (the burn reports it as an
// invalid medium) only when no better explanation came first.
TEST(CdrecordTest, FailureOfARunIsOfTheUnidentifiedKindOnlyWhenThatIsTheReason) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string message;
    ErrorKind kind;
  };
  const std::vector<std::string> failedCommand = {
      "CDB:  2A 00 00 00 00 00 00 00 1F 00", "Sense Key: 0x3 Medium Error, Segment 0",
      "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0"};
  std::vector<std::string> unidentifiedAfterFailure = failedCommand;
  unidentifiedAfterFailure.push_back("Manuf. index: -1");
  const Case cases[] = {
      {"unidentified", {"Manuf. index: -1"}, "perhaps a DVD+RW", ErrorKind::WrongMedium},
      {"unidentified after a may-not-fit warning",
       {"WARNING: Data may not fit on current disk.", "Manuf. index: -1"},
       "may not fit",
       ErrorKind::Other},
      {"unidentified after a failed command", unidentifiedAfterFailure, "write error",
       ErrorKind::Other},
      {"identified", {"Manuf. index: 3"}, "unknown cdrecord error", ErrorKind::Other},
      {"nothing read", {}, "unknown cdrecord error", ErrorKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Parser p;
    p.feed(c.lines);
    const Exception e = p.cdrecord.failure(String("unknown cdrecord error"));
    EXPECT_EQ(e.message.str(), c.message);
    EXPECT_EQ(e.kind, c.kind);
  }
}

TEST(CdrecordTest, MediumResetKeepsOnlyTheBlankFlag) {
  MediumInfo medium;
  // Every field set here differs from its starting value, so a field that the reset forgets shows
  // up below.
  medium.isBlank = 1;
  medium.blocksTotal = 5;
  medium.manufIndex = -1;
  medium.writeSpeed = 8;
  medium.lastSessionStart = 3;
  medium.resetAllButBlank();
  EXPECT_EQ(medium.isBlank, 1);
  EXPECT_EQ(medium.blocksTotal, 0);
  // The starting values are not all zero: -2 stands for an index never read, the speed begins at
  // 1, the session start at -1 and the sector size at 2048. A reset that merely cleared the memory
  // would fail here.
  EXPECT_EQ(medium.manufIndex, -2);
  EXPECT_EQ(medium.writeSpeed, 1);
  EXPECT_EQ(medium.lastSessionStart, -1);
  EXPECT_EQ(medium.secSize, 2048);
}

}  // namespace
