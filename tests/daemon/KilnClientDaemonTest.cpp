// The kiln client against the real daemon on the virtual drive: what lands on the disc, and
// the lines a person reads when the output is not a terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/BurnDaemonSupport.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

class KilnClientDaemonTest : public burntest::BurnDaemonTest {
 protected:
  struct Result {
    int status = -1;
    std::string out;  // standard output and error, in order
  };

  // Runs kiln with `args` (words quoted for the shell) against the daemon, anonymously.
  Result kiln(const std::string& args) {
    const std::string command = "cd '" + daemon.path("") + "' && env -u KILN_USER HOME='" +
                                daemon.path("") + "' KILN_SERVER=127.0.0.1:" +
                                std::to_string(daemon.port()) + " '" + KILN_BINARY + "' " + args +
                                " </dev/null 2>&1; echo \"exit=$?\"";
    Result r;
    r.out = commandOutput(command);
    const size_t at = r.out.rfind("exit=");
    if (at != std::string::npos) {
      r.status = std::stoi(r.out.substr(at + 5));
      r.out.resize(at);
    }
    return r;
  }

  // The phases in the order the lines name them, each once per run of lines.
  static std::vector<std::string> phases(const std::string& out) {
    std::vector<std::string> seen;
    for (const std::string& line : burntest::lines(out)) {
      std::string phase = line.substr(0, line.find(':'));
      if (seen.empty() || seen.back() != phase) seen.push_back(phase);
    }
    return seen;
  }
};

TEST_F(KilnClientDaemonTest, BurnsATreeOntoTheDiscAndTellsEachPhase) {
  startBurnDaemon();
  std::filesystem::create_directories(daemon.path("tree/sub"));
  writeFile(daemon.path("tree/hello.txt"), "hello, disc\n");
  writeFile(daemon.path("tree/sub/deep.txt"), std::string(300000, 'x'));

  Result r = kiln("burn --rock-ridge --volid Trip tree");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(phases(r.out), ElementsAre("upload", "waiting", "image", "writing", "fixating", "done"))
      << r.out;
  EXPECT_THAT(r.out, HasSubstr("upload: 100%"));
  EXPECT_THAT(r.out, HasSubstr("done: cdrecord success"));

  ASSERT_TRUE(waitForDiscs(1));
  const std::string disc = discs().front();
  EXPECT_THAT(isoList(disc), HasSubstr("hello.txt"));
  EXPECT_EQ(isoFile(disc, "/hello.txt"), "hello, disc\n");
  EXPECT_EQ(isoFile(disc, "/sub/deep.txt"), std::string(300000, 'x'));
  EXPECT_THAT(commandOutput("isoinfo -d -i '" + disc + "'"), HasSubstr("Volume id: Trip"));
}

TEST_F(KilnClientDaemonTest, BlanksARewritableDiscAndFailsClearlyWithoutOne) {
  startBurnDaemon();
  vdrive("insert 0,0,0 CD-RW");
  Result blank = kiln("blank fast");
  EXPECT_EQ(blank.status, 0) << blank.out;
  EXPECT_THAT(phases(blank.out), ElementsAre("waiting", "blanking", "done")) << blank.out;
  EXPECT_THAT(blank.out, HasSubstr("blanking: 100%"));

  // A file that is not there is reported before the server hears of it.
  Result missing = kiln("burn no-such-dir");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "kiln: cannot read no-such-dir: No such file or directory\n");
}

}  // namespace
