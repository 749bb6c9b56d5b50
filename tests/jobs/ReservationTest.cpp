// Taking a writer, waiting for a disc and giving the drives back, against a scripted
// cdrecord and a recording connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "JobTestSupport.h"
#include "core/Exception.h"
#include "jobs/Reservation.h"
#include "support/LogCapture.h"

namespace {

using drivetest::DriveFixture;
using drivetest::kBecomingReady;
using drivetest::kDiscPresent;
using drivetest::kTrayClosedEmpty;
using jobtest::JobHarness;

std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.message.str();
  }
  return "";
}

class ReservationTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    configure("ejectOnReservation=false\nejectOnDone=false\n");
  }
  JobHarness client{config_, log_};
  DriveStatusTable& writers() { return client.drives.writers; }
  WaitQueue& queue() { return client.drives.writerQueue; }
};

TEST_F(ReservationTest, TakesTheFirstFreeWriterAndReleaseFreesItAndLeavesTheQueue) {
  writers()[0].setState(DriveState::Writing);
  // What an earlier job left in the record must not show while the writer is taken.
  writers()[1].setOwner("bob", "10.0.0.9");
  writers()[1].setReservedUntil(1);
  {
    Reservation drives(client.job());
    const time_t before = std::time(nullptr);
    drives.waitForWriter();
    EXPECT_EQ(client.held.writer, 1);
    EXPECT_EQ(writers()[1].state(), DriveState::Reserved);
    // Reserved from the moment it is taken: the status page shows its owner and time left.
    DriveStatus::Snapshot taken = writers()[1].snapshot();
    EXPECT_EQ(taken.ownerUser.str(), "Alice");
    EXPECT_EQ(taken.ownerPeer.str(), "127.0.0.1");
    EXPECT_GE(taken.reservedUntil, before + 60);
    EXPECT_EQ(queue().position(client.queueId()), 0);
  }
  // Released as a failure by the destructor: free, dequeued, nothing ejected.
  EXPECT_EQ(writers()[1].state(), DriveState::Free);
  EXPECT_EQ(writers()[0].state(), DriveState::Writing);
  EXPECT_EQ(queue().count(), 0);
  EXPECT_EQ(client.held.writer, -1);
  EXPECT_TRUE(calls().empty());
}

TEST_F(ReservationTest, CancelWhileQueuedLeavesTheQueueAndTakesNoWriter) {
  configure("", 1);
  queue().enqueue(1);  // someone else holds the only writer
  client.cancels = {false, true};
  {
    Reservation drives(client.job());
    EXPECT_EQ(thrown([&] { drives.waitForWriter(); }), "waiting for writer cancelled");
  }
  EXPECT_EQ(client.lines, std::vector<std::string>{"HINT rank 1"});
  EXPECT_EQ(queue().position(client.queueId()), 1);  // the count: not in the queue
  EXPECT_EQ(queue().count(), 1);
  EXPECT_EQ(writers()[0].state(), DriveState::Free);
}

TEST_F(ReservationTest, MissingDrivesAreRefusedBeforeQueueing) {
  configure("", 0, 0);
  Reservation drives(client.job());
  EXPECT_EQ(thrown([&] { drives.waitForWriter(); }), "no CD writer configured");
  EXPECT_EQ(thrown([&] { drives.waitForReader(); }), "no CD-ROM reader configured");
  EXPECT_EQ(queue().count(), 0);
}

TEST_F(ReservationTest, ReaderIsTakenAndFreedLikeAWriter) {
  {
    Reservation drives(client.job());
    drives.waitForReader();
    EXPECT_EQ(client.held.reader, 0);
    EXPECT_EQ(client.drives.readers[0].state(), DriveState::Reserved);
    drives.ejectReader();
    drives.release(true);
  }
  EXPECT_EQ(client.drives.readers[0].state(), DriveState::Free);
  EXPECT_EQ(client.drives.readerQueue.count(), 0);
  EXPECT_EQ(calls(), std::vector<std::string>{"dev=1,0,0 -eject"});
}

TEST_F(ReservationTest, DiscPresentGivesCdDetectedAndResetsTheMedium) {
  configure("ejectOnReservation=true\nwaitForCD=3\n");
  answer("inq", kDiscPresent);
  client.held.medium.isBlank = 1;
  client.held.medium.manufIndex = -1;
  Reservation drives(client.job());
  drives.waitForWriter();
  const time_t before = std::time(nullptr);
  drives.reserveWriter();
  ASSERT_GE(client.lines.size(), 3u);
  EXPECT_EQ(client.lines[0],
            "INFO The CD-writer No. 0 (VDRIVE CD-RW 0) was reserved for 3 minutes.");
  EXPECT_EQ(client.lines[client.lines.size() - 2], "HINT writer reserved");
  EXPECT_EQ(client.lines.back(), "HINT CD detected");
  EXPECT_EQ(client.held.medium.manufIndex, -2);
  EXPECT_EQ(client.held.medium.isBlank, 1);
  DriveStatus::Snapshot status = writers()[0].snapshot();
  EXPECT_EQ(status.state, DriveState::Reserved);
  EXPECT_GE(status.reservedUntil, before + 180);
  EXPECT_EQ(status.ownerUser.str(), "Alice");
  EXPECT_EQ(status.ownerPeer.str(), "127.0.0.1");
  // Ejected on reservation, then one look that found the disc.
  EXPECT_EQ(calls(), (std::vector<std::string>{"dev=0,0,0 -eject", "dev=0,0,0 -inq -V"}));
}

// The reservation's records and those of the cdrecord runs it makes go to the log of the
// connection it works for.
TEST_F(ReservationTest, RecordsGoToTheLogOfTheConnection) {
  LogCapture capture(log_, 2, "Server::noDisc(),Process");
  answer("inq", kDiscPresent);
  Reservation drives(client.job());
  drives.waitForWriter();
  drives.reserveWriter();
  const std::string text = capture.text();
  EXPECT_THAT(text, ::testing::HasSubstr(" L2 writer reserved - waiting for CD\n"));
  EXPECT_THAT(text, ::testing::HasSubstr(" L* start() " + std::string(ScriptedCdrecord::kScript)));
  EXPECT_THAT(text, ::testing::HasSubstr(" L* 1 0\n"));
}

TEST_F(ReservationTest, NoDiscInTimeLoadsTheTrayAndTimesOut) {
  // The fake's waits take no time, so the reservation has to be over before it began.
  configure("waitForCD=-1\n");
  answer("inq", kTrayClosedEmpty, 255);
  Reservation drives(client.job());
  drives.waitForWriter();
  EXPECT_EQ(thrown([&] { drives.reserveWriter(); }), "reservation timeout");
  EXPECT_EQ(client.waits, std::vector<int>{5});
  EXPECT_EQ(calls().back(), "dev=0,0,0 -load");
  EXPECT_EQ(client.lines.back(), "HINT writer reserved");
}

TEST_F(ReservationTest, CancelWhileWaitingForADiscWinsOverADiscFoundLater) {
  answer("inq", kTrayClosedEmpty, 255);
  answer("inq", kDiscPresent, 0, 3);  // appears in the look after the cancel
  client.cancels = {true};
  {
    Reservation drives(client.job());
    drives.waitForWriter();
    EXPECT_EQ(thrown([&] { drives.reserveWriter(); }), "reservation cancelled");
  }
  EXPECT_EQ(callsOf("-load"), 1);
  EXPECT_EQ(writers()[0].state(), DriveState::Free);
  EXPECT_EQ(queue().count(), 0);
}

TEST_F(ReservationTest, EmptyClosedTrayIsOpenedFromTheSecondAttempt) {
  answer("inq", kTrayClosedEmpty, 255);
  client.held.writer = 0;
  Reservation drives(client.job());
  EXPECT_EQ(drives.noDisc(true), 1);
  EXPECT_EQ(calls(), (std::vector<std::string>{"dev=0,0,0 -inq -V", "dev=0,0,0 -inq -V",
                                               "dev=0,0,0 -eject"}));
  EXPECT_EQ(client.sleeps, std::vector<int>{1});
  // Without the open-tray flag the tray stays as it is.
  EXPECT_EQ(drives.noDisc(false), 1);
  EXPECT_EQ(callsOf("-eject"), 1);
}

TEST_F(ReservationTest, BecomingReadyIsRetriedUntilTheDiscAnswers) {
  answer("inq", kBecomingReady, 255, 1);
  answer("inq", kBecomingReady, 255, 2);
  answer("inq", kDiscPresent);
  client.held.writer = 0;
  Reservation drives(client.job());
  EXPECT_EQ(drives.noDisc(true), 0);
  EXPECT_EQ(client.sleeps, (std::vector<int>{2, 2}));
  EXPECT_EQ(callsOf("-inq"), 3);
  // A drive that never becomes ready is given up after 20 attempts.
  answer("inq", kBecomingReady, 255);
  client.sleeps.clear();
  EXPECT_EQ(drives.noDisc(true), 1);
  EXPECT_EQ(client.sleeps.size(), 20u);
}

TEST_F(ReservationTest, OfflineReservationRepliesOnceThenStaysQuiet) {
  answer("inq", kTrayClosedEmpty, 255, 1);
  answer("inq", kTrayClosedEmpty, 255, 2);
  answer("inq", kDiscPresent);
  client.request.options.burnOffline = true;
  client.cancels = {true, true};  // input while offline does not cancel
  Reservation drives(client.job());
  drives.waitForWriter();
  drives.reserveWriter();
  ASSERT_FALSE(client.lines.empty());
  EXPECT_EQ(client.lines.back(), "OK burning offline");
  EXPECT_TRUE(client.isOffline());
  EXPECT_EQ(client.waits, std::vector<int>{5});
}

TEST_F(ReservationTest, WaitForDiscTextReplacesEachPlaceholderOnceAndFallsBack) {
  configure("waitForCD=7\n");
  writeFile(config().waitForCDFile().str(),
            "%d min, $reservedMinutes again, %d stays\n"
            "writer $writerNo is a $writerType ($writerNo)\n"
            "a 100%s literal and no newline at the end");
  client.held.writer = 1;
  Reservation drives(client.job());
  drives.sendWaitForCDText();
  EXPECT_EQ(client.lines,
            (std::vector<std::string>{"INFO 7 min, 7 again, %d stays",
                                      "INFO writer 1 is a VDRIVE CD-RW 1 ($writerNo)",
                                      "INFO a 100%s literal and no newline at the end"}));
  std::remove(config().waitForCDFile().c_str());
  client.lines.clear();
  drives.sendWaitForCDText();
  EXPECT_EQ(client.lines, std::vector<std::string>{"INFO Please insert a CD-R(W)!"});
}

TEST_F(ReservationTest, FailureEjectsADiscOnlyWithEjectOnDone) {
  answer("inq", kDiscPresent);
  {
    Reservation drives(client.job());
    drives.waitForWriter();
  }
  EXPECT_EQ(callsOf("-eject"), 0);
  configure("ejectOnReservation=false\nejectOnDone=true\n");
  {
    Reservation drives(client.job());
    drives.waitForWriter();
  }
  EXPECT_EQ(callsOf("-eject"), 1);
  {
    Reservation drives(client.job());
    drives.waitForWriter();
    drives.release(true);  // success: the job ejects on its own
  }
  EXPECT_EQ(callsOf("-eject"), 1);
  configure("ejectOnReservation=false\nejectOnDone=false\n");
  {
    Reservation drives(client.job());
    drives.setEjectOnFailure();
    drives.waitForWriter();
  }
  EXPECT_EQ(callsOf("-eject"), 2);
  EXPECT_EQ(writers()[0].state(), DriveState::Free);
  EXPECT_EQ(queue().count(), 0);
}

TEST(DriveStatusTest, TableHandsOutFreeDrivesAndTellsTheStoreWhenTheFifoRunsLow) {
  DriveStatusTable table;
  EXPECT_EQ(table.takeFree(2), 0);
  EXPECT_EQ(table.takeFree(2), 1);
  EXPECT_EQ(table.takeFree(2), -1);
  table[1].setState(DriveState::Free);
  EXPECT_EQ(table.takeFree(2), 1);

  const int risk = DriveStatusTable::kFifoAtRisk;
  EXPECT_FALSE(table.writingWithFifoBelow(2, risk));
  table[0].setState(DriveState::Writing);
  table[0].setFifo(100);
  EXPECT_FALSE(table.writingWithFifoBelow(2, risk));
  table[0].setFifo(risk);
  EXPECT_FALSE(table.writingWithFifoBelow(2, risk));
  table[0].setFifo(risk - 1);
  EXPECT_TRUE(table.writingWithFifoBelow(2, risk));
  table[0].setState(DriveState::Fixating);
  EXPECT_FALSE(table.writingWithFifoBelow(2, risk));
  // A writer beyond the count is not looked at.
  table[0].setState(DriveState::Free);
  table[1].setState(DriveState::Writing);
  table[1].setFifo(0);
  EXPECT_FALSE(table.writingWithFifoBelow(1, risk));
  EXPECT_TRUE(table.writingWithFifoBelow(2, risk));
}

}  // namespace
