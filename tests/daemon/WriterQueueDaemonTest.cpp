// The writer queue, the wait for a disc and blanking through the daemon over TCP on the
// virtual drive: ranks, cancels, time-outs, a disc put in while the client waits, offline
// reservations, the wait-for-disc text, and a free writer after every failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "daemon/DriveDaemonSupport.h"

namespace {

using drivedaemon::Connection;
using drivedaemon::DaemonDrive;
using drivedaemon::joined;
using ::testing::HasSubstr;
using ::testing::Not;

class WriterQueueDaemonTest : public DaemonFixture {
 protected:
  /// A daemon with `writers` virtual writers (configured explicitly) and `lines` more.
  void startDaemon(int writers, const std::vector<std::string>& lines = {}) {
    drive.emplace(daemon, writers);
    std::string list = "0,0,0";
    for (int i = 1; i < writers; ++i) list += ";0," + std::to_string(i) + ",0";
    daemon.addConfigLine("CDwriters=" + list);
    daemon.addConfigLine("logLevel=3");
    for (const std::string& line : lines) daemon.addConfigLine(line);
    daemon.start();
    // A configuration the checks refuse would only show as a closed connection later.
    daemon.client();
    ASSERT_TRUE(daemon.greeting().ok) << daemon.greeting().text << "\n" << daemon.output();
  }

  /// The drive's operator puts a CD-RW in whenever the tray opens.
  void operatorAtTheDrive() const {
    drive->set("autoload", "on");
    drive->set("medium", "CD-RW");
  }

  /// A fresh client blanks at once: no rank, a reservation, and success.
  void expectWriterFreeAtOnce() {
    operatorAtTheDrive();
    Connection next(daemon);
    next.send("blank fast");
    EXPECT_EQ(next.finalReply(), "OK cdrecord success") << joined(next.lines);
    EXPECT_EQ(next.count("HINT writer reserved"), 1) << joined(next.lines);
    for (const std::string& line : next.lines) EXPECT_THAT(line, Not(HasSubstr("rank")));
  }

  std::optional<DaemonDrive> drive;
};

TEST_F(WriterQueueDaemonTest, ThirdClientOfTwoWritersWaitsWithRankOneAndProceedsWhenOneLeaves) {
  startDaemon(2);
  Connection a(daemon), b(daemon), c(daemon);
  a.send("blank fast");
  ASSERT_EQ(a.untilLine("HINT writer reserved"), "HINT writer reserved") << joined(a.lines);
  b.send("blank fast");
  ASSERT_EQ(b.untilLine("HINT writer reserved"), "HINT writer reserved") << joined(b.lines);
  c.send("blank fast");
  ASSERT_EQ(c.untilLine("HINT rank 1"), "HINT rank 1") << joined(c.lines);
  EXPECT_EQ(c.count("HINT writer reserved"), 0);

  // Any input while waiting for a disc cancels; the line itself is then served.
  a.send("noop");
  EXPECT_EQ(a.finalReply(), "ERR reservation cancelled") << joined(a.lines);
  EXPECT_EQ(a.finalReply(), "OK ");
  // The tray that was opened for the disc is closed again.
  EXPECT_THAT(drive->driveStatus("0,0,0"), HasSubstr("tray closed"));
  ASSERT_EQ(c.untilLine("HINT writer reserved"), "HINT writer reserved") << joined(c.lines);
  EXPECT_EQ(c.count("HINT rank 1"), 1);
}

TEST_F(WriterQueueDaemonTest, RankIsToldOnlyWhenItImprovesAndACancelledClientLeavesTheQueue) {
  startDaemon(1);
  Connection a(daemon), b(daemon), c(daemon);
  a.send("blank fast");
  ASSERT_EQ(a.untilLine("HINT writer reserved"), "HINT writer reserved");
  b.send("blank fast");
  ASSERT_EQ(b.untilLine("HINT rank 1"), "HINT rank 1");
  c.send("blank fast");
  ASSERT_EQ(c.untilLine("HINT rank 2"), "HINT rank 2");
  // Several looks at an unchanged rank add no lines.
  EXPECT_EQ(c.drain(std::chrono::milliseconds(2500)), "");
  EXPECT_EQ(c.lines, std::vector<std::string>{"HINT rank 2"});

  b.send("noop");
  EXPECT_EQ(b.finalReply(), "ERR waiting for writer cancelled") << joined(b.lines);
  EXPECT_EQ(b.finalReply(), "OK ");
  // b's number left the queue: c moves up.
  EXPECT_EQ(c.untilLine("HINT rank 1"), "HINT rank 1") << joined(c.lines);
  a.send("noop");
  EXPECT_EQ(a.finalReply(), "ERR reservation cancelled");
  EXPECT_EQ(c.untilLine("HINT writer reserved"), "HINT writer reserved") << joined(c.lines);
  ASSERT_GE(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[0], "HINT rank 2");
  EXPECT_EQ(c.lines[1], "HINT rank 1");
  EXPECT_EQ(c.count("HINT rank 1") + c.count("HINT rank 2"), 2) << joined(c.lines);
}

TEST_F(WriterQueueDaemonTest, DiscPutInWhileTheClientWaitsIsDetected) {
  startDaemon(1, {"ejectOnReservation=false", "ejectOnDone=false"});
  ASSERT_THAT(drive->driveStatus("0,0,0"), HasSubstr("tray closed, no medium"));
  Connection a(daemon);
  a.send("blank fast");
  ASSERT_EQ(a.untilLine("HINT writer reserved"), "HINT writer reserved") << joined(a.lines);
  // The empty closed tray is opened from the second look on, for the user to fill.
  ASSERT_TRUE(daemon.waitFor([&] { return drive->driveStatus("0,0,0"); }, "tray open"))
      << daemon.output();
  drive->insert("0,0,0", "CD-RW");
  EXPECT_EQ(a.finalReply(), "OK cdrecord success") << joined(a.lines);
  EXPECT_THAT(joined(a.lines), HasSubstr("HINT CD detected\nHINT cdrecord started\n"));
  EXPECT_THAT(drive->driveStatus("0,0,0"), HasSubstr("tray closed, CD-RW of 359849 blocks, blank"));
}

TEST_F(WriterQueueDaemonTest, DriveBecomingReadyIsAskedAgain) {
  startDaemon(1, {"ejectOnReservation=false", "debug=Server::noDisc()"});
  drive->insert("0,0,0", "CD-RW");
  drive->fault("0,0,0", "becoming-ready", {"2"});
  Connection a(daemon);
  a.send("blank fast");
  EXPECT_EQ(a.finalReply(), "OK cdrecord success") << joined(a.lines);
  // The debug records of the disc check: "4" for each look at a drive becoming ready.
  const std::string log = daemon.output();
  size_t looks = 0;
  for (size_t at = log.find(" L* 4\n"); at != std::string::npos; at = log.find(" L* 4\n", at + 1)) {
    ++looks;
  }
  EXPECT_EQ(looks, 2u) << log;
}

TEST_F(WriterQueueDaemonTest, FailuresLeaveTheWriterFreeForTheNextCommand) {
  // waitForCD 0: the reservation runs out after its first wait of five seconds.
  startDaemon(1, {"waitForCD=0"});
  std::filesystem::remove(daemon.configDir() + "/waitForCD");
  {
    Connection a(daemon);
    a.send("blank fast");
    EXPECT_EQ(a.finalReply(std::chrono::seconds(60)), "ERR reservation timeout") << joined(a.lines);
    // Without the wait-for-disc file the user still hears what to do.
    EXPECT_EQ(a.lines.front(), "INFO Please insert a CD-R(W)!");
    EXPECT_THAT(drive->driveStatus("0,0,0"), HasSubstr("tray closed"));
  }
  expectWriterFreeAtOnce();
  {
    drive->fault("0,0,0", "not-erasable");
    Connection a(daemon);
    a.send("blank all");
    EXPECT_EQ(a.finalReply(), "ERR cannot write medium - incompatible format") << joined(a.lines);
  }
  expectWriterFreeAtOnce();
  {
    Connection a(daemon);
    a.send("blank");  // no type: cdrecord is asked for its list of types, and fails
    EXPECT_EQ(a.finalReply(), "ERR unknown cdrecord error") << joined(a.lines);
  }
  expectWriterFreeAtOnce();
}

TEST_F(WriterQueueDaemonTest, BlankOfAWrittenCdRwLeavesItBlankWithProgress) {
  startDaemon(1, {"ejectOnReservation=false", "ejectOnDone=false"});
  // A CD-RW written nearly full: its capacity lines show no block left.
  writeFile(daemon.path("full.iso"), "");
  std::filesystem::resize_file(daemon.path("full.iso"), 355000LL * 2048);
  drive->insert("0,0,0", "CD-RW", daemon.path("full.iso"));
  ASSERT_THAT(drive->driveStatus("0,0,0"), Not(HasSubstr("blank\n")));
  // Paced so that the fast blank at speed 4 (60 s at the drive's pace) takes 1.5 s.
  drive->set("pace", "0.025");
  Connection a(daemon);
  a.send("setShowCdrecord");
  EXPECT_EQ(a.finalReply(), "OK ");
  a.lines.clear();
  a.send("blank fast");
  EXPECT_EQ(a.finalReply(), "OK cdrecord success") << joined(a.lines);
  const std::string all = joined(a.lines);
  EXPECT_THAT(all, HasSubstr("HINT writer reserved\nHINT CD detected\nHINT cdrecord started\n"));
  EXPECT_THAT(all, HasSubstr("CDRECORD Blanking PMA, TOC, pma area\n"));
  // At least one estimate while cdrecord worked, then the final 100.
  EXPECT_THAT(all, ::testing::ContainsRegex("HINT percentDone [0-9]+\\.[0-9]{6}\n"));
  EXPECT_EQ(a.lines.at(a.lines.size() - 2), "HINT percentDone 100.000000");
  EXPECT_THAT(drive->driveStatus("0,0,0"), HasSubstr("CD-RW of 359849 blocks, blank"));
}

TEST_F(WriterQueueDaemonTest, WaitForDiscTextFillsItsPlaceholders) {
  startDaemon(2, {"waitForCD=7"});
  writeFile(daemon.configDir() + "/waitForCD",
            "Writer $writerNo ($writerType) is yours for %d minutes ($reservedMinutes).\n"
            "Put the disc in writer $writerNo.\n");
  Connection a(daemon), b(daemon);
  a.send("blank fast");
  ASSERT_EQ(a.untilLine("HINT writer reserved"), "HINT writer reserved");
  b.send("blank fast");
  ASSERT_EQ(b.untilLine("HINT writer reserved"), "HINT writer reserved");
  ASSERT_EQ(b.lines.size(), 3u) << joined(b.lines);
  EXPECT_EQ(b.lines[0], "INFO Writer 1 (KILN DVD+RW 1.00) is yours for 7 minutes (7).");
  EXPECT_EQ(b.lines[1], "INFO Put the disc in writer 1.");
}

TEST_F(WriterQueueDaemonTest, OfflineBlankRepliesOnceAndThenStaysSilent) {
  startDaemon(1, {"ejectOnReservation=false"});
  drive->insert("0,0,0", "CD-RW");
  Connection a(daemon);
  a.send("setBurnOffline");
  EXPECT_EQ(a.finalReply(), "OK ");
  a.lines.clear();
  a.send("blank fast");
  EXPECT_EQ(a.finalReply(), "OK burning offline") << joined(a.lines);
  ASSERT_TRUE(daemon.waitForOutput("cdrecord success")) << daemon.output();
  a.send("noop");
  EXPECT_EQ(a.drain(std::chrono::milliseconds(500)), "");
  EXPECT_EQ(a.lines.back(), "OK burning offline");
  expectWriterFreeAtOnce();
}

}  // namespace
