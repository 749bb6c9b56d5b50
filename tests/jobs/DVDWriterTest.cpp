// Writing and blanking a DVD+RW in the test's process on the virtual drive: the writer check
// of the medium choice, the retries of growisofs and blanking through the medium choice.
#include <gmock/gmock.h>

#include "VdriveJobSupport.h"
#include "jobs/Blank.h"
#include "jobs/Burn.h"
#include "jobs/DVDWriter.h"
#include "jobs/Drives.h"
#include "jobs/SessionOptions.h"

using ::testing::Contains;
using ::testing::HasSubstr;

namespace jobtest {
namespace {

class DVDWriterTest : public VdriveJobFixture {
 protected:
  void SetUp() override {
    VdriveJobFixture::SetUp();
    drive_.set("medium", "DVD+RW");
    client.request.options.medium = SessionOptions::kDVDplusRW;
  }
};

TEST_F(DVDWriterTest, WriterCheckFollowsTheFirstWritersInquiry) {
  config_->setDevices(DeviceTables{});
  try {
    DVDWriter::checkWriter(*config_);
    ADD_FAILURE() << "no writer must fail";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "unknown does not seem to be a DVD+RW writer");
  }

  DeviceTables devices;
  devices.writers = {String("0,0,0")};
  devices.writerTypes = {String("ACME CD-R 1.0")};
  devices.writerInquired = {false};
  config_->setDevices(devices);
  try {
    DVDWriter::checkWriter(*config_);
    ADD_FAILURE() << "a writer without inquiry must fail";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "ACME CD-R 1.0 does not seem to be a DVD+RW writer");
  }

  devices.writerInquired = {true};
  config_->setDevices(devices);
  EXPECT_NO_THROW(DVDWriter::checkWriter(*config_));
}

// A device that cannot be opened is tried again, three runs in all; the third failure is the
// job's failure, never a success.
TEST_F(DVDWriterTest, UnopenableDeviceIsTriedThreeTimes) {
  struct Case {
    const char* faults;
    bool written;
  };
  for (const Case& c : {Case{"2", true}, Case{"3", false}}) {
    SCOPED_TRACE(std::string(c.faults) + " faults");
    drive_.control({"reset"});
    drive_.set("pace", "0");
    drive_.set("medium", "DVD+RW");
    client.lines.clear();
    sessionOf({{"notes.txt", "MARKER-notes\n"}});
    client.request.options.blankTOC = true;
    client.held.writer = 0;
    drive_.fault("0,0,0", "unable-to-open", {c.faults});

    const std::string failure =
        failureOf([&] { DVDWriter(client.job(), std::time(nullptr)).writeDVD(); });

    EXPECT_EQ(std::count(client.lines.begin(), client.lines.end(), "HINT growisofs started"), 3);
    if (c.written) {
      EXPECT_EQ(failure, "");
      EXPECT_EQ(isoFile(writerImage(), "/notes.txt"), "MARKER-notes\n");
    } else {
      EXPECT_THAT(failure, HasSubstr("unable to open"));
      EXPECT_EQ(isoFile(writerImage(), "/notes.txt"), "");
    }
  }
}

// The blank command on a DVD+RW goes to growisofs, not to cdrecord: "all" writes zeros over
// the disc, "fast" an empty file system; the written file is gone either way.
TEST_F(DVDWriterTest, BlankCommandOfADVDWritesWithGrowisofs) {
  struct Case {
    const char* line;
    bool fileSystem;
  };
  for (const Case& c : {Case{"blank all", false}, Case{"blank fast", true}}) {
    SCOPED_TRACE(c.line);
    sessionOf({{"notes.txt", "MARKER-notes\n"}});
    Burn(client.job()).burnSession();
    ASSERT_EQ(isoFile(writerImage(), "/notes.txt"), "MARKER-notes\n");
    client.lines.clear();

    Blank::command(client.job(), c.line);

    EXPECT_THAT(client.lines, Contains("HINT growisofs started"));
    EXPECT_EQ(isoFile(writerImage(), "/notes.txt"), "");
    const std::string bytes = readFile(writerImage());
    if (c.fileSystem) {
      ASSERT_GT(bytes.size(), 16u * 2048 + 6);
      EXPECT_EQ(bytes.substr(16 * 2048 + 1, 5), "CD001");
    } else {
      EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
    }
    EXPECT_EQ(client.drives.writers[0].state(), DriveState::Free);
  }
}

}  // namespace
}  // namespace jobtest
