// The writer queue, the wait for a disc and blanking through the daemon over TCP, with a
// scripted cdrecord standing in for the drives: ranks, cancels, time-outs, offline
// reservations, the wait-for-disc text, and a free writer after every failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/DriveDaemonSupport.h"
#include "support/ScriptedCdrecord.h"

namespace {

using drivedaemon::Connection;
using drivedaemon::joined;
using ::testing::HasSubstr;

class WriterQueueDaemonTest : public DaemonFixture {
 protected:
  /// A daemon with `writers` writers, whose cdrecord (the "-dummy" variant found first on
  /// PATH, as simulation asks) is the scripted one.
  void startDaemon(int writers, const std::vector<std::string>& lines = {}) {
    std::filesystem::create_symlink(ScriptedCdrecord::kScript, daemon.path("bin/cdrecord-dummy"));
    daemon.setEnv(drive.environment());
    std::string list = "0,0,0";
    for (int i = 1; i < writers; ++i) list += ";0," + std::to_string(i) + ",0";
    daemon.addConfigLine("CDwriters=" + list);
    daemon.addConfigLine("logLevel=3");
    for (const std::string& line : lines) daemon.addConfigLine(line);
    daemon.start();
  }
  void noDisc() const { drive.answer("inq", ScriptedCdrecord::kTrayClosedEmpty, 255); }
  void discIn() const { drive.answer("inq", ScriptedCdrecord::kDiscPresent, 0); }

  /// A fresh client blanks at once: no rank, a reservation, and success.
  void expectWriterFreeAtOnce() {
    discIn();
    Connection next(daemon);
    next.send("blank fast");
    EXPECT_EQ(next.finalReply(), "OK cdrecord success") << joined(next.lines);
    EXPECT_EQ(next.count("HINT writer reserved"), 1) << joined(next.lines);
    for (const std::string& line : next.lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("rank")));
  }

  ScriptedCdrecord drive;
};

TEST_F(WriterQueueDaemonTest, ThirdClientOfTwoWritersWaitsWithRankOneAndProceedsWhenOneLeaves) {
  startDaemon(2);
  noDisc();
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
  ASSERT_EQ(c.untilLine("HINT writer reserved"), "HINT writer reserved") << joined(c.lines);
  EXPECT_EQ(c.count("HINT rank 1"), 1);
  // The tray of a cancelled reservation is closed again.
  EXPECT_GE(drive.callsOf("-load"), 1);
}

TEST_F(WriterQueueDaemonTest, RankIsToldOnlyWhenItImprovesAndACancelledClientLeavesTheQueue) {
  startDaemon(1);
  noDisc();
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

TEST_F(WriterQueueDaemonTest, FailuresLeaveTheWriterFreeForTheNextCommand) {
  // waitForCD 0: the reservation runs out after its first wait of five seconds.
  startDaemon(1, {"waitForCD=0"});
  std::filesystem::remove(daemon.configDir() + "/waitForCD");
  {
    noDisc();
    Connection a(daemon);
    a.send("blank fast");
    EXPECT_EQ(a.finalReply(std::chrono::seconds(60)), "ERR reservation timeout") << joined(a.lines);
    // Without the wait-for-disc file the user still hears what to do.
    EXPECT_EQ(a.lines.front(), "INFO Please insert a CD-R(W)!");
    // The tray was loaded after the last time it was opened.
    std::vector<std::string> calls = drive.calls();
    auto lastEject = std::find_if(calls.rbegin(), calls.rend(),
                                  [](const std::string& c) { return c.find("-eject") != std::string::npos; });
    auto lastLoad = std::find_if(calls.rbegin(), calls.rend(),
                                 [](const std::string& c) { return c.find("-load") != std::string::npos; });
    ASSERT_NE(lastLoad, calls.rend());
    EXPECT_LT(lastLoad - calls.rbegin(), lastEject - calls.rbegin());
  }
  expectWriterFreeAtOnce();
  {
    discIn();
    drive.answer("blank",
                 "CDB:  A1 00 00 00 00 00\nSense Key: 0x5 Illegal Request, Segment 0\n"
                 "Sense Code: 0x30 Qual 0x05 (cannot write medium - incompatible format) Fru 0x0\n",
                 255);
    Connection a(daemon);
    a.send("blank all");
    EXPECT_EQ(a.finalReply(), "ERR cannot write medium - incompatible format") << joined(a.lines);
    drive.answer("blank", "", 0);
  }
  expectWriterFreeAtOnce();
  {
    discIn();
    drive.answer("blank", "", 1);
    Connection a(daemon);
    a.send("blank");  // no type: cdrecord is asked for its list of types, and fails
    EXPECT_EQ(a.finalReply(), "ERR unknown cdrecord error") << joined(a.lines);
    EXPECT_THAT(drive.calls().back() + "|" + joined(drive.calls()), HasSubstr("blank=help"));
    drive.answer("blank", "", 0);
  }
  expectWriterFreeAtOnce();
}

TEST_F(WriterQueueDaemonTest, BlankReportsProgressAndTheToolLinesAskedFor) {
  startDaemon(1, {"ejectOnDone=true"});
  discIn();
  drive.answer("blank", "Blanking PMA, TOC, pregap\nBlanking time:   1.523s\n");
  drive.delay("blank", "1.6");
  Connection a(daemon);
  a.send("setShowCdrecord");
  EXPECT_EQ(a.finalReply(), "OK ");
  a.lines.clear();
  a.send("blank fast all");
  EXPECT_EQ(a.finalReply(), "OK cdrecord success") << joined(a.lines);
  const std::string all = joined(a.lines);
  EXPECT_THAT(all, HasSubstr("HINT writer reserved\nHINT CD detected\nHINT cdrecord started\n"));
  EXPECT_THAT(all, HasSubstr("CDRECORD Blanking time:   1.523s\n"));
  // At least one estimate while cdrecord worked, then the final 100.
  EXPECT_THAT(all, ::testing::ContainsRegex("HINT percentDone [0-9]+\\.[0-9]{6}\n"));
  EXPECT_EQ(a.lines.at(a.lines.size() - 2), "HINT percentDone 100.000000");
  // "all" is looked for before "fast"; the speed is the session's.
  EXPECT_EQ(drive.callsOf("blank=all"), 1);
  EXPECT_THAT(joined(drive.calls()), HasSubstr("dev=0,0,0 blank=all speed=4 -v\n"));
  // Ejected on reservation and when done.
  EXPECT_EQ(drive.calls().back(), "dev=0,0,0 -eject");
}

TEST_F(WriterQueueDaemonTest, WaitForDiscTextFillsItsPlaceholders) {
  startDaemon(2, {"waitForCD=7"});
  writeFile(daemon.configDir() + "/waitForCD",
            "Writer $writerNo ($writerType) is yours for %d minutes ($reservedMinutes).\n"
            "Put the disc in writer $writerNo.\n");
  noDisc();
  Connection a(daemon), b(daemon);
  a.send("blank fast");
  ASSERT_EQ(a.untilLine("HINT writer reserved"), "HINT writer reserved");
  b.send("blank fast");
  ASSERT_EQ(b.untilLine("HINT writer reserved"), "HINT writer reserved");
  EXPECT_EQ(b.lines, (std::vector<std::string>{
                         "INFO Writer 2 (unknown) is yours for 7 minutes (7).",
                         "INFO Put the disc in writer 2.", "HINT writer reserved"}));
}

TEST_F(WriterQueueDaemonTest, OfflineBlankRepliesOnceAndThenStaysSilent) {
  startDaemon(1);
  discIn();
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
