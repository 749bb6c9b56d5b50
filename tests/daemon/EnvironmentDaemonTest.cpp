// The environment checks as the daemon runs them at start-up: the prepared copies, the
// detected drives and the versions in its log, and a configuration error reported in the
// log, on the status page and to clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "daemon/DaemonFixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class EnvironmentDaemonTest : public DaemonFixture {
 protected:
  std::string statusPage();
};

TEST_F(EnvironmentDaemonTest, StartUpFindsTheDrivesAndLogsWhatItUses) {
  daemon.addConfigLine("logLevel=3");
  daemon.start();
  daemon.client();
  EXPECT_TRUE(daemon.greeting().ok) << daemon.greeting().text;
  const std::string log = daemon.output();
  EXPECT_THAT(log, HasSubstr(" L1 writer = 0,0,0, writerRawDevice = /dev/s"));
  EXPECT_THAT(log, HasSubstr(" L1 reader = 0,1,0, readerRawDevice = /dev/s"));
  // The virtual drive's writer, or the YAMAHA of the fakes.
  EXPECT_THAT(log, HasSubstr("CD-writer used: \""));
  EXPECT_THAT(log, Not(HasSubstr("CD-writer used: \"unknown\"")));
  EXPECT_THAT(log, HasSubstr(" L3 CDROMs = 1, writers = 1\n"));
  // The versions of the tools: mkisofs (the virtual drive's runs genisoimage), growisofs,
  // and the audio programs installed here.
  EXPECT_THAT(log, ::testing::ContainsRegex(" L3 (mkisofs 2.01|genisoimage) "));
  EXPECT_THAT(log, ::testing::ContainsRegex(" L3 \\* growisofs by .*, version 7\\.1,\n"));
  EXPECT_THAT(log, ::testing::ContainsRegex(" L3 \tversion [0-9.]+; written"));
  EXPECT_THAT(log, HasSubstr(" L3 ogg123 from vorbis-tools "));
  EXPECT_THAT(log, ::testing::ContainsRegex(" L3 [^ ]*sox: +SoX v[0-9.]+\n"));
  EXPECT_THAT(log, Not(HasSubstr("configuration error")));
  if (::geteuid() != 0) return;
  // As root the writing programs got their set-user-id copies, and resolution uses them.
  const std::string copy = daemon.homeDir() + "/bin/cdrecord-dummy";
  EXPECT_THAT(log, HasSubstr(" L2 prepared cdrecordPath = " + copy + "\n"));
  EXPECT_THAT(log, HasSubstr(" L2 cdrecordPath = " + copy + "\n"));
  struct stat st;
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04710u);
  EXPECT_EQ(st.st_uid, 0u);
}

// A copy that cannot be made is reported once the log is open, and the daemon runs the
// program found in PATH.
TEST_F(EnvironmentDaemonTest, FailedCopyIsLoggedAndThePathProgramServes) {
  if (::geteuid() != 0) GTEST_SKIP() << "the copies are made as root";
  writeFile(daemon.homeDir() + "/bin", "not a directory");
  daemon.addConfigLine("logLevel=2");
  daemon.start();
  daemon.client();
  EXPECT_TRUE(daemon.greeting().ok) << daemon.greeting().text;
  const std::string log = daemon.output();
  EXPECT_THAT(log, HasSubstr(" L1 prepareProgram: cannot create " + daemon.homeDir() +
                             "/bin/cdrecord-dummy: Not a directory; cdrecordPath runs "));
  EXPECT_THAT(log, ::testing::ContainsRegex(" L2 cdrecordPath = [^\n]*/cdrecord-dummy\n"));
  EXPECT_THAT(log, Not(HasSubstr("cdrecordPath = " + daemon.homeDir())));
}

// The children run with the server's home, not with the home of whoever started the daemon
// (the sandbox gives it HOME=<root>).
TEST_F(EnvironmentDaemonTest, ChildrenSeeTheServersHome) {
  const std::string mpg123 = daemon.path("fakebin/mpg123-home");
  writeFakeTool(daemon.path("fake"), mpg123, {{"--longhelp", "\tversion @HOME@; written\n"}});
  daemon.addConfigLine("mpg123Path=" + mpg123);
  daemon.addConfigLine("logLevel=3");
  daemon.start();
  EXPECT_THAT(daemon.output(), HasSubstr(" L3 \tversion " + daemon.homeDir() + "; written\n"));
}

// The status page as a browser gets it (HTTP/1.0: the answer ends with the connection).
std::string EnvironmentDaemonTest::statusPage() {
  const int fd = daemon.rawConnect();
  DaemonProcess::sendAll(fd, "GET / HTTP/1.0\r\n\r\n");
  std::string page;
  char buffer[4096];
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    page.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return page;
}

// This machine has wodim and no drive: the bus scan fails, and the daemon says so.
TEST_F(EnvironmentDaemonTest, RealCdrecordWithoutADriveIsAConfigurationError) {
  // The real programs are checked for root rights, which only user root has without
  // installed set-user-id copies.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  daemon.setSimulation(false);
  std::filesystem::copy(
      KILN_SHARE_DIR, daemon.configDir(),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  daemon.addConfigLine("verify=false");
  daemon.addConfigLine("logLevel=2");
  daemon.start();
  daemon.client();
  EXPECT_FALSE(daemon.greeting().ok);
  EXPECT_THAT(daemon.greeting().text, HasSubstr("server configuration error"));
  EXPECT_THAT(daemon.output(),
              HasSubstr(" L1 configuration error: error running cdrecord -scanbus\n"));
  // The log and the status page say why and what to do: the scan again, or the virtual drive.
  EXPECT_THAT(daemon.output(), HasSubstr(" L1 hint: No writer was found (" + daemon.homeDir() +
                                         "/bin/cdrecord -scanbus: Cannot open SCSI driver!)"));
  const std::string page = statusPage();
  EXPECT_THAT(page, HasSubstr("error running cdrecord -scanbus"));
  EXPECT_THAT(page, HasSubstr("Cannot open SCSI driver!"));
  EXPECT_THAT(page, HasSubstr("<b>simulation=true</b>"));
  EXPECT_THAT(daemon.output(),
              HasSubstr(" L2 cdrecordPath = " + daemon.homeDir() + "/bin/cdrecord\n"));
}

}  // namespace
