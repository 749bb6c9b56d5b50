// A stream that stops longer than the writer's buffers last, through the daemon on the
// virtual drive: with BURN-Free the disc is written and the buffer record counts the
// underrun; without it the write fails, the client reads the drive's error and the disc is
// left unusable.
#include <sys/stat.h>

#include <cstdio>

#include "daemon/BurnDaemonSupport.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace burntest {
namespace {

constexpr size_t kBytes = 6 << 20;

class UnderrunDaemonTest : public BurnDaemonTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // The image makers first on the daemon's PATH run the real one and stop for 3 s after
  // the first megabyte of an image (not of a size pass, whose output is a line).
  void installPausingImageMaker() {
    std::string real = commandOutput("command -v genisoimage");
    real = real.substr(0, real.find('\n'));
    ASSERT_FALSE(real.empty());
    const std::string script =
        "#!/bin/sh\n"
        "out=$(mktemp)\n"
        "'" + real + "' \"$@\" > \"$out\" || { rc=$?; rm -f \"$out\"; exit $rc; }\n"
        "if [ \"$(stat -c %s \"$out\")\" -gt 2000000 ]; then\n"
        "  head -c 1048576 \"$out\"; sleep 3; tail -c +1048577 \"$out\"\n"
        "else cat \"$out\"; fi\n"
        "rm -f \"$out\"\n";
    for (const char* name : {"mkisofs", "genisoimage"}) {
      std::string path = daemon.path(std::string("bin/") + name);
      writeFile(path, script);
      ::chmod(path.c_str(), 0755);
    }
  }

  void startPausingDaemon(bool burnfree) {
    installPausingImageMaker();
    startBurnDaemon({"mkisofsPath=mkisofs", "ejectOnDone=false"});
    vdrive(std::string("set medium ") + GetParam());
    vdrive(std::string("insert 0,0,0 ") + GetParam());
    vdrive("set pace 0.25");
    vdrive("set buffer 512");
    vdrive("set fifo 512");
    vdrive(std::string("set burnfree ") + (burnfree ? "on" : "off"));
  }

  Reply burn() {
    auto client = sessionWith({{"data.bin", std::string(kBytes, 'd')}});
    EXPECT_TRUE(client->command(std::string("setMedium ") + GetParam()).ok);
    EXPECT_TRUE(client->command("setSpeed 8").ok);
    return client->command("burnSession");
  }
};

// The pause is one underrun; a machine too busy to feed the drive at its pace may add more
// of its own (the count of exactly one is the drive model's test, on a clock of its own).
TEST_P(UnderrunDaemonTest, WithBurnFreeThePauseIsAnUnderrunOnAWrittenDisc) {
  startPausingDaemon(true);
  Reply r = burn();
  ASSERT_EQ(answer(r), "OK cdrecord success") << daemon.output();
  std::string status = vdrive("status");
  int underruns = 0;
  const size_t at = status.find("buffer: underruns ");
  ASSERT_NE(at, std::string::npos) << status;
  ASSERT_EQ(std::sscanf(status.c_str() + at, "buffer: underruns %d, BURN-Free on,", &underruns), 1)
      << status;
  EXPECT_GE(underruns, 1) << status;
  EXPECT_THAT(status, Not(HasSubstr("unusable"))) << status;
}

// The client reads what the drive said. cdrecord writes CD-R and DVD+R, which stay as the
// failure left them; growisofs writes DVD+RW, which the DVD writer formats afresh for each
// attempt it makes, so the disc ends blank.
TEST_P(UnderrunDaemonTest, WithoutBurnFreeTheWriteFailsWithTheDrivesError) {
  startPausingDaemon(false);
  Reply r = burn();
  std::string status = vdrive("status");
  if (std::string(GetParam()) != "DVD+RW") {
    EXPECT_EQ(answer(r), "ERR write error - loss of streaming") << daemon.output();
    EXPECT_THAT(status, HasSubstr("unusable")) << status;
  } else {
    EXPECT_THAT(answer(r), StartsWith("ERR :-[ WRITE@LBA=")) << daemon.output();
    EXPECT_THAT(answer(r), HasSubstr("LOSS OF STREAMING")) << daemon.output();
    EXPECT_THAT(status, HasSubstr("blank (formatted)")) << status;
  }
}

INSTANTIATE_TEST_SUITE_P(Media, UnderrunDaemonTest, ::testing::Values("CD-R", "DVD+R", "DVD+RW"));

}  // namespace
}  // namespace burntest
