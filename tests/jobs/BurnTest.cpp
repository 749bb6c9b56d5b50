// Burning a session in the test's process on the virtual drive: the medium the request names
// chooses the writing program, the disc holds the session's files, and a failed write frees
// the writer with the drive's words.
#include <gmock/gmock.h>

#include "VdriveJobSupport.h"
#include "jobs/Burn.h"
#include "jobs/Drives.h"
#include "jobs/SessionOptions.h"
#include "support/LogCapture.h"

using ::testing::Contains;
using ::testing::Not;

namespace jobtest {
namespace {

class BurnJobTest : public VdriveJobFixture {};

TEST_F(BurnJobTest, TheRequestsMediumChoosesTheWriterAndTheDiscHoldsTheSession) {
  struct Case {
    const char* medium;  // the virtual drive's disc
    int32_t option;      // the request's medium
    const char* started;
    const char* other;
  };
  for (const Case& c :
       {Case{"CD-R", SessionOptions::kCD, "HINT cdrecord started", "HINT growisofs started"},
        Case{"DVD+RW", SessionOptions::kDVDplusRW, "HINT growisofs started",
             "HINT cdrecord started"}}) {
    SCOPED_TRACE(c.medium);
    drive_.control({"reset"});
    drive_.set("pace", "0");
    drive_.set("medium", c.medium);
    configure({});
    client.lines.clear();
    sessionOf({{"docs/notes.txt", "MARKER-notes\n"}});
    client.request.options.medium = c.option;
    client.request.options.rockRidge = true;

    Burn(client.job()).burnSession();

    EXPECT_TRUE(sent(c.started)) << ::testing::PrintToString(client.lines);
    EXPECT_FALSE(sent(c.other));
    EXPECT_EQ(isoFile(writerImage(), "/docs/notes.txt"), "MARKER-notes\n");
    EXPECT_EQ(client.drives.writers[0].state(), DriveState::Free);
    EXPECT_EQ(client.drives.writerQueue.count(), 0);
    EXPECT_GT(client.held.writeStart, 0);
  }
}

TEST_F(BurnJobTest, FailedWritePassesTheDrivesWordsOnAndFreesTheWriter) {
  drive_.set("medium", "CD-R");
  sessionOf({{"notes.txt", "MARKER-notes\n"}});
  drive_.fault("0,0,0", "sense", {"3", "0x0C", "0", "write error"});

  const std::string failure = failureOf([&] { Burn(client.job()).burnSession(); });

  EXPECT_THAT(failure, ::testing::HasSubstr("write error"));
  EXPECT_THAT(client.lines, Contains("HINT cdrecord started"));
  EXPECT_THAT(client.lines, Not(Contains("HINT verifying")));
  EXPECT_EQ(client.drives.writers[0].state(), DriveState::Free);
  EXPECT_EQ(client.drives.writerQueue.count(), 0);
  EXPECT_EQ(client.held.writer, -1);
}

// A disc with no room for a further session is written once more, closed; the request keeps
// the closed disc (the interpreter's options take it from there).
TEST_F(BurnJobTest, AlmostFullDiscIsWrittenAgainClosed) {
  drive_.insert("0,0,0", "CD-R");
  // An open first session that leaves 11249 blocks: 359849 - 11249 - 11400 of lead-out and
  // lead-in end it at block 337200.
  const std::string state = drive_.dir() + "/drive-0,0,0/state";
  const std::string text = readFile(state);
  ASSERT_THAT(text, ::testing::HasSubstr("medium CD-R 359849")) << text;
  std::ofstream(state, std::ios::app) << "session 0 337200 open\ntrack 1 0 337200 data 690585600\n";
  sessionOf({{"late.txt", "late\n"}});
  client.request.options.closeCD = false;
  client.request.options.hideContents = true;  // the first session is not read back

  Job& job = client.job();
  Burn(job).burnSession();

  EXPECT_THAT(client.lines, Contains("HINT CD was closed"));
  EXPECT_TRUE(job.request.options.closeCD);
  // Taken out, the disc shows its last session first.
  drive_.take("0,0,0");
  EXPECT_EQ(isoFile(drive_.trayDisc(1), "/late.txt"), "late\n");
}

// With removeSessions the image file is emptied once the writer is done with it; an image
// file that cannot be emptied is logged, as the next user of the writer would find it full.
TEST_F(BurnJobTest, ImageFileThatCannotBeEmptiedIsLogged) {
  LogCapture log(log_, 2);
  configure({"removeSessions=true", "imageOnTheFly=false"});
  drive_.set("medium", "CD-R");
  // A directory in the image file's place: mkisofs cannot write it, nor can it be emptied.
  const std::string image = dir_ / "spool/cdimage0.iso";
  std::filesystem::remove(image);
  std::filesystem::create_directory(image);
  sessionOf({{"notes.txt", "MARKER-notes\n"}});

  EXPECT_NE(failureOf([&] { Burn(client.job()).burnSession(); }), "");

  EXPECT_THAT(log.text(), ::testing::HasSubstr("cannot empty the image file " + image + ": "));
  EXPECT_EQ(client.drives.writers[0].state(), DriveState::Free);
}

}  // namespace
}  // namespace jobtest
