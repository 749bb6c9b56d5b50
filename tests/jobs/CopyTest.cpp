// Copying a CD in the test's process on the virtual drive, with either copier: the copy is
// the master's image, verified against the master, and the master is asked for once.
#include <gmock/gmock.h>

#include <cstdlib>

#include "VdriveJobSupport.h"
#include "jobs/Copy.h"
#include "jobs/Drives.h"

using ::testing::Contains;
using ::testing::HasSubstr;

namespace jobtest {
namespace {

class CopyJobTest : public VdriveJobFixture, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Copier, CopyJobTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "cdrdao" : "cdrecord"; });

TEST_P(CopyJobTest, CopyOfADataMasterIsVerifiedAndEqualsIt) {
  configure({std::string("cdrdao=") + (GetParam() ? "true" : "false")});
  drive_.set("medium", "CD-R");
  const std::string tree = dir_ / "master";
  std::filesystem::create_directories(tree + "/dir");
  std::ofstream(tree + "/dir/file.txt") << "MARKER-master\n";
  const std::string master = dir_ / "master.iso";
  ASSERT_EQ(std::system(("genisoimage -quiet -R -o '" + master + "' '" + tree + "'").c_str()), 0);
  drive_.insert("0,1,0", "CD-R", master);
  client.request.options.verify = true;

  Copy(client.job()).burnCopy();

  EXPECT_EQ(std::count(client.lines.begin(), client.lines.end(),
                       "INFO Please insert the master CD into the CD-ROM drive No. 1!"),
            1);
  EXPECT_THAT(client.lines, Contains("HINT cdrecord started"));
  EXPECT_THAT(client.lines, Contains("HINT verifying"));
  EXPECT_THAT(client.lines, Contains(HasSubstr("matches")))
      << ::testing::PrintToString(client.lines);
  // The copy was ejected into the output tray; the master stays in the reader.
  EXPECT_EQ(isoFile(drive_.trayDisc(1), "/dir/file.txt"), "MARKER-master\n");
  EXPECT_EQ(client.drives.writers[0].state(), DriveState::Free);
  EXPECT_EQ(client.drives.readers[0].state(), DriveState::Free);
  EXPECT_EQ(client.drives.writerQueue.count(), 0);
  EXPECT_EQ(client.drives.readerQueue.count(), 0);
}

}  // namespace
}  // namespace jobtest
