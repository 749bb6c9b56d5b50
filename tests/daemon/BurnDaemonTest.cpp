// burnSession through the daemon on the virtual drive; every written disc is read back from
// the output tray.
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/BurnDaemonSupport.h"

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;

namespace burntest {
namespace {

const std::string kReadme = "Read me first.\n";
const std::string kBig(300 * 1024 + 17, 'k');

class BurnTest : public BurnDaemonTest {};

TEST_F(BurnTest, DataSessionOnTheFlyLandsInTheOutputTray) {
  startBurnDaemon();
  auto client = sessionWith({{"docs/readme.txt", kReadme}, {"big.bin", kBig}});
  Reply r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << ::testing::PrintToString(r.lines)
                                               << daemon.output();
  std::vector<std::string> h = hints(r);
  EXPECT_THAT(h, IsSupersetOf({"writer reserved", "CD detected", "making image", "image ready",
                               "cdrecord started", "fixating"}));
  EXPECT_THAT(h, Contains(StartsWith("capacity 719698 719698 ")));
  EXPECT_THAT(h, Contains(StartsWith("Track 01: ")));
  // Protocol 2 and later ask for the tools' own lines too.
  EXPECT_THAT(r.lines, Contains("CDRECORD Fixating..."));
  EXPECT_THAT(r.lines, Contains(StartsWith("MKISOFS Total extents scheduled to be written = ")));

  ASSERT_EQ(discs().size(), 1u);
  const std::string disc = discs()[0];
  EXPECT_THAT(isoList(disc), AllOf(HasSubstr("readme.txt"), HasSubstr("big.bin")));
  EXPECT_EQ(isoFile(disc, "/docs/readme.txt"), kReadme);
  EXPECT_TRUE(isoFile(disc, "/big.bin") == kBig);
  EXPECT_THAT(daemon.output(), HasSubstr("cdrecord success"));
  EXPECT_THAT(daemon.output(), Not(HasSubstr("cdrecord success (copy")));

  // The statistics of the job, field by field.
  std::vector<std::string> s = words(lastLine("sessions"));
  ASSERT_EQ(s.size(), 8u) << statistics("sessions");
  EXPECT_EQ(s[2], "alice");
  EXPECT_EQ(s[3], "00:00:00");
  EXPECT_THAT(s[4], StartsWith("00:0"));
  EXPECT_GT(std::stoll(s[5]), static_cast<long long>(kBig.size()));
  EXPECT_EQ(std::stoll(s[5]) % 2048, 0);
  EXPECT_EQ(s[6], "S");
  EXPECT_EQ(s[7], "OK");
  std::vector<std::string> c = words(lastLine("CDinfos"));
  ASSERT_EQ(c.size(), 10u) << statistics("CDinfos");
  EXPECT_EQ(c[1] + c[2] + c[3] + c[4], "-1-1unknownR");
  EXPECT_EQ(c[5], "359849");
  EXPECT_LT(std::stoi(c[7]), 359849);
  EXPECT_EQ(c[9], "OK");

  // The connection's line when it ends.
  client->command("quit");
  client.reset();
  ASSERT_TRUE(daemon.waitForOutput("Server::~Server terminated"));
  std::vector<std::string> connects = words(lastLine("connects"));
  ASSERT_EQ(connects.size(), 5u) << statistics("connects");
  EXPECT_EQ(connects[2], "alice");
  EXPECT_EQ(connects[4], std::to_string(kReadme.size() + kBig.size()));
}

}  // namespace
}  // namespace burntest
