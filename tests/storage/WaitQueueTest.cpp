// The locked queue of connection numbers and the wait for a place near its front.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/WaitQueue.h"
#include "support/LogCapture.h"
#include "StorageTestSupport.h"

using storagetest::ScriptedClient;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(WaitQueueTest, KeepsArrivalOrderAndClosesGaps) {
  Log log;
  WaitQueue queue(4, log);
  for (int id : {7, 3, 9, 3}) queue.enqueue(id);
  EXPECT_EQ(queue.position(7), 0);
  EXPECT_EQ(queue.position(3), 1);  // the first of two equal entries
  EXPECT_EQ(queue.position(9), 2);
  EXPECT_EQ(queue.position(42), 4);  // absent: the count

  queue.dequeue(3);  // only the first equal entry goes
  EXPECT_EQ(queue.position(9), 1);
  EXPECT_EQ(queue.position(3), 2);
  queue.dequeue(42);  // absent: unchanged
  EXPECT_EQ(queue.count(), 3);
}

TEST(WaitQueueTest, FullQueueRefusesAndStaysUnchanged) {
  Log log;
  WaitQueue queue(2, log);
  queue.enqueue(1);
  queue.enqueue(2);
  try {
    queue.enqueue(3);
    FAIL() << "a full queue took one more";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "too many users at the same time");
  }
  EXPECT_EQ(queue.count(), 2);
  EXPECT_EQ(queue.position(3), 2);
}

TEST(WaitQueueTest, ClientWithinTheAllowedPlacesDoesNotWait) {
  LogCapture log(3);
  WaitQueue queue(5, log);
  queue.enqueue(1);
  queue.enqueue(2);
  ScriptedClient client(2);
  EXPECT_FALSE(queue.waitForService(client, 1));
  EXPECT_EQ(client.waits.load(), 0);
  EXPECT_THAT(client.told(), IsEmpty());
  EXPECT_THAT(log.text(), HasSubstr("Server::waitForService 1 <= 1"));
}

// Four ahead with one place allowed: the client hears its rank each time it improves, and
// only then, and goes on once it stands in the allowed places.
TEST(WaitQueueTest, RankLinesOnlyWhenTheRankImproves) {
  LogCapture log(3);
  WaitQueue queue(10, log);
  for (int id : {10, 11, 12, 13, 5}) queue.enqueue(id);
  ScriptedClient client(5);
  // What happens ahead of the client during each of its waits: nothing, one leaves,
  // nothing, two leave.
  std::vector<std::vector<int>> leaving{{}, {10}, {}, {11, 12}};
  client.onWait = [&] {
    int wait = client.waits.load() - 1;
    if (wait < static_cast<int>(leaving.size())) {
      for (int id : leaving[static_cast<size_t>(wait)]) queue.dequeue(id);
    }
  };
  EXPECT_FALSE(queue.waitForService(client, 1));
  // Positions 4, 4, 3, 3, 1 against the allowed 1: told at 4 and at 3, done at 1.
  EXPECT_THAT(client.told(), ElementsAre("rank 3", "rank 2"));
  EXPECT_EQ(client.waits.load(), 4);
  EXPECT_THAT(log.text(), HasSubstr("Server::waitForService until 2 now 5"));
  EXPECT_THAT(log.text(), HasSubstr("Server::waitForService until 2 now 4"));
}

TEST(WaitQueueTest, InputWhileWaitingCancels) {
  LogCapture log(2);
  WaitQueue queue(3, log);
  queue.enqueue(1);
  queue.enqueue(2);
  ScriptedClient client(2);
  client.cancelAfter = 2;
  EXPECT_TRUE(queue.waitForService(client, 0));
  EXPECT_EQ(client.waits.load(), 2);
  EXPECT_THAT(client.told(), ElementsAre("rank 1"));
  EXPECT_THAT(log.text(), HasSubstr("Server::waitForService cancelled"));
  // The queue itself is the caller's to clean up.
  EXPECT_EQ(queue.position(2), 1);
}
