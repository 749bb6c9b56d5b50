// Uploads of several connections at once through the real daemon, racing for the last room
// of the spool.
#include <thread>

#include "daemon/SessionDaemonSupport.h"

using namespace sessiontest;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::Eq;

// Two clients upload at once more than the spool may hold: not both are stored, each gets
// its answer after all of its data was read, and every byte on disk is counted in its
// session's info file and is the start of what that client sent.
TEST_F(SessionDaemonTest, UploadsAtOnceShareTheLastRoomOfTheSpool) {
  startDaemon({"maxMBytesInSpoolDir=8", "maxMBytesPerSession=6", "imageOnTheFly=true",
               "maxOpenSessions=4"});
  const std::vector<std::string> users{"alice", "bob"};
  std::vector<std::unique_ptr<NativeClient>> clients;
  std::vector<std::string> data;
  for (size_t i = 0; i < users.size(); ++i) {
    clients.push_back(loggedIn(users[i]));
    ASSERT_TRUE(clients[i]->command("newSession race").ok);
    std::string d(5 * 1024 * 1024, '\0');
    for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<char>((k * 131 + i * 17) % 251);
    data.push_back(std::move(d));
  }
  std::vector<std::string> answers(users.size());
  std::vector<std::thread> uploads;
  for (size_t i = 0; i < users.size(); ++i) {
    uploads.emplace_back([&, i] { answers[i] = answer(putFile(*clients[i], "f", data[i])); });
  }
  for (auto& t : uploads) t.join();
  EXPECT_THAT(answers, Each(AnyOf(Eq("OK file stored"), Eq("ERR out of disk space"))));
  EXPECT_THAT(answers, Contains("ERR out of disk space"));

  uintmax_t onDiskKB = 0;
  for (size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ(answer(clients[i]->command("noop")), "OK ") << users[i];
    std::string id = users[i] + "-race";
    std::string stored = readFile(sessionDir(id) + "/track001/f");
    EXPECT_TRUE(stored == data[i].substr(0, stored.size())) << id << " holds other bytes";
    int size = -1;
    std::sscanf(info(id).c_str(), "sizeInKBytes=%d", &size);
    EXPECT_GE(static_cast<uintmax_t>(size), (stored.size() + 1023) / 1024) << id;
    onDiskKB += (stored.size() + 1023) / 1024;
  }
  EXPECT_LE(onDiskKB, 8u * 1024);
}
