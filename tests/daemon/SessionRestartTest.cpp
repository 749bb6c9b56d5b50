// Temporary sessions (anonymous, or opened without a name) live only as long as their
// connection, also when the daemon ends without closing its connections: what a run ended
// by SIGTERM or SIGKILL left in the spool is gone before the next run takes a client, so
// that no later client of the same connection number reopens another user's files.
#include <signal.h>

#include "daemon/SessionDaemonSupport.h"

using namespace sessiontest;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

namespace {

class SessionRestartTest : public SessionDaemonTest,
                           public ::testing::WithParamInterface<int> {
 protected:
  /// An anonymous client that calls itself "carol" on "box" and has opened its session.
  std::unique_ptr<NativeClient> carol() {
    auto client = anonymous();
    EXPECT_TRUE(client->command("system box").ok);
    EXPECT_TRUE(client->command("user 7 carol").ok);
    return client;
  }
  /// The name of the one session `client` lists.
  static std::string onlySession(NativeClient& client) {
    Reply r = client.command("listSessions");
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_THAT(r.lines, SizeIs(1));
    return r.lines.empty() ? "" : r.lines[0].substr(5);  // after "HINT "
  }
};

TEST_P(SessionRestartTest, TemporarySessionsOfAnEndedRunAreRemovedAtStartUp) {
  startDaemon({"maxOpenSessions=4"});
  // The first connection of the run: the next run numbers its first one the same.
  auto first = carol();
  ASSERT_EQ(answer(first->command("openSession")), "OK ");
  ASSERT_EQ(answer(putFile(*first, "letter", "the previous user's file")), "OK file stored");
  const std::string anonymousId = "%:box%2D7%2Dcarol-" + onlySession(*first);
  ASSERT_TRUE(exists(sessionDir(anonymousId) + "/track001/letter"));

  auto alice = loggedIn();
  ASSERT_EQ(answer(alice->command("newSession")), "OK ");
  ASSERT_EQ(answer(putFile(*alice, "draft", "unnamed")), "OK file stored");
  auto kept = loggedIn();
  ASSERT_EQ(answer(kept->command("newSession keep")), "OK ");
  ASSERT_EQ(answer(putFile(*kept, "kept", "named")), "OK file stored");
  Reply listed = kept->command("listSessions");
  std::string unnamedId;
  for (const std::string& line : listed.lines) {
    if (line != "HINT keep") unnamedId = "alice-" + line.substr(5);
  }
  ASSERT_TRUE(exists(sessionDir(unnamedId) + "/track001/draft")) << unnamedId;

  if (GetParam() == SIGKILL) {
    daemon.kill9();
  } else {
    daemon.sendSignal(GetParam());
    ASSERT_TRUE(daemon.waitExit());
  }
  first->close();
  alice->close();
  kept->close();
  if (GetParam() == SIGKILL) {
    ASSERT_TRUE(exists(sessionDir(anonymousId) + "/track001/letter"));  // what the run left
  }

  daemon.start();
  EXPECT_FALSE(exists(sessionDir(anonymousId)));
  EXPECT_FALSE(exists(sessionDir(unnamedId)));
  EXPECT_EQ(readFile(sessionDir("alice-keep") + "/track001/kept"), "named");
  if (GetParam() == SIGKILL) {
    for (const std::string& id : {anonymousId, unnamedId}) {
      EXPECT_THAT(daemon.output(), HasSubstr("removed the temporary session " + sessionDir(id) +
                                             " left by an earlier run"));
    }
  }

  // The next anonymous client with the same connection number and the same names gets a
  // session of its own, empty.
  auto next = carol();
  Reply r = next->command("openSession");
  EXPECT_EQ(answer(r), "OK ");
  EXPECT_THAT(r.lines, Contains("HINT files 0"));
  EXPECT_EQ(onlySession(*next), anonymousId.substr(anonymousId.rfind('-') + 1));
  EXPECT_THAT(treeOf(sessionDir(anonymousId)), Not(Contains("track001/letter")));
  Reply info = next->command("getSessionInfo " + onlySession(*next));
  EXPECT_THAT(info.lines, Contains("HINT files 0"));
}

INSTANTIATE_TEST_SUITE_P(EndedBy, SessionRestartTest, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::string(p.param == SIGKILL ? "SIGKILL" : "SIGTERM");
                         });

}  // namespace
