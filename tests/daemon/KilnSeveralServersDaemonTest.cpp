// The kiln client given several servers, one of them the real daemon on the virtual drive and
// one that is down: the job passes the one that does not answer and lands on the disc.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "daemon/BurnDaemonSupport.h"
#include "support/Loopback.h"

namespace {

using testing::AnyOf;
using testing::HasSubstr;

class KilnSeveralServersDaemonTest : public burntest::BurnDaemonTest {
 protected:
  static int downPort() { return unusedLoopbackPort(); }
};

TEST_F(KilnSeveralServersDaemonTest, TheJobPassesAServerThatIsDownAndIsBurnt) {
  // With the web pages an installed server has: its status page for a kiln status.
  std::filesystem::copy(KILN_SHARE_DIR, daemon.configDir(),
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
  startBurnDaemon();
  std::filesystem::create_directories(daemon.path("tree"));
  writeFile(daemon.path("tree/hello.txt"), "hello, servers\n");
  const std::string down = "127.0.0.1:" + std::to_string(downPort());
  const std::string real = "127.0.0.1:" + std::to_string(daemon.port());

  auto [status, out] = runKiln("--server " + down + "," + real + " burn tree");
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("kiln: skipping " + down + ": connection to " + down +
                             " refused: is the server running?\n"));
  // A daemon that serves /status.json is chosen for its free writer; one from before it as
  // the only server that answered at all.
  EXPECT_THAT(out, AnyOf(HasSubstr("sending the job to " + real + " (a free writer)\n"),
                         HasSubstr("sending the job to " + real + " (no other server told its state)\n")));
  EXPECT_THAT(out, HasSubstr("done: the disc is written"));
  ASSERT_TRUE(waitForDiscs(1));
  EXPECT_EQ(isoFile(discs().front(), "/hello.txt"), "hello, servers\n");

  // Both in the status: the one that is down named in a warning, the daemon's drives shown.
  auto [shown, table] = runKiln("--server " + down + "," + real + " status");
  EXPECT_EQ(shown, 0) << table;
  EXPECT_THAT(table, HasSubstr("kiln: skipping " + down + ": "));
  EXPECT_THAT(table, AnyOf(HasSubstr("Writers\n  server"), HasSubstr(real + " (its status page)\n")));
}

}  // namespace
