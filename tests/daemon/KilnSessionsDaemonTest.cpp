// Saved sessions through kiln against the real daemon on the virtual drive: a session kept
// by a burn and written again with other copies and its kept options, the sessions table,
// a deleted session, and the refusals that come before anything is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon/BurnDaemonSupport.h"

namespace {

using burntest::answer;
using testing::ContainsRegex;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

class KilnSessionsDaemonTest : public burntest::BurnDaemonTest {
 protected:
  struct Result {
    int status = -1;
    std::string out;  // standard output and error, in order
  };

  // The daemon on the virtual drive with the configuration's `lines`, and the account kiln
  // logs in as, made through the protocol.
  void start(std::vector<std::string> lines = {}) {
    lines.push_back("mkisofsPath=" + tool("mkisofs-vdrive"));
    startBurnDaemon(lines);
    loggedIn()->command("quit");
  }

  // Runs kiln with `args` (words quoted for the shell) against the daemon, as alice or,
  // with `anonymous`, without an account; times shown in UTC.
  Result kiln(const std::string& args, bool anonymous = false) {
    const std::string account =
        anonymous ? "" : "KILN_USER=alice KILN_PASSWORD='" + password("alice") + "' ";
    auto [status, out] = runKiln(args, account + "TZ=UTC");
    return {status, out};
  }

  // The tree kiln burns, as xorrisoTree shows it.
  std::map<std::string, std::string> makeTree() {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"notes.txt", "for the colleague\n"}, {"photos/a.jpg", std::string(70000, 'p')}};
    for (const auto& [name, data] : files) {
      std::filesystem::create_directories(
          std::filesystem::path(daemon.path("tree/" + name)).parent_path());
      writeFile(daemon.path("tree/" + name), data);
    }
    return treeOfFiles(files);
  }

  // The records of the connections statistics, once `count` are there.
  std::vector<std::string> connects(size_t count) const {
    std::vector<std::string> all;
    for (int i = 0; i < 200; ++i) {
      all = burntest::lines(statistics("connects"));
      if (all.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return all;
  }

  std::vector<std::string> listed() {
    auto client = loggedIn();
    std::vector<std::string> names = client->command("listSessions").lines;
    client->command("quit");
    return names;
  }
};

// Kept by its first burn with the options of that burn, the session is written again with
// two copies and without an upload: two more discs, each equal to the tree, and the kept
// volume name and verifying on them.
TEST_F(KilnSessionsDaemonTest, AKeptSessionIsWrittenAgainWithItsOptions) {
  start();
  const auto tree = makeTree();
  Result first = kiln("burn --keep trip --volid Holiday --verify tree");
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_THAT(first.out, HasSubstr("the session is kept on the server as trip: kiln burn "
                                   "--session trip writes it again"));
  ASSERT_TRUE(waitForDiscs(1));
  EXPECT_THAT(listed(), ElementsAre("HINT trip"));
  const size_t before = connects(1).size();

  Result again = kiln("burn --session trip --copies 2");
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_THAT(again.out, Not(HasSubstr("upload")));
  EXPECT_THAT(again.out, HasSubstr("done: 2 discs written and verified"));
  ASSERT_TRUE(waitForDiscs(3));
  for (const std::string& disc : discs()) {
    SCOPED_TRACE(disc);
    std::string failure;
    EXPECT_EQ(xorrisoTree(disc, false, &failure), tree) << failure;
    EXPECT_THAT(commandOutput("isoinfo -d -i '" + disc + "'"), HasSubstr("Volume id: Holiday"));
  }
  // The connection of the second burn received no data bytes.
  const std::vector<std::string> all = connects(before + 1);
  ASSERT_GT(all.size(), before);
  const std::vector<std::string> record = burntest::words(all.back());
  ASSERT_EQ(record.size(), 5u) << all.back();
  EXPECT_EQ(record[2], "alice");
  EXPECT_EQ(record[4], "0");

  // Options given now replace the kept ones: another volume name, no other option lost.
  Result renamed = kiln("burn --session trip --volid Colleague");
  ASSERT_EQ(renamed.status, 0) << renamed.out;
  EXPECT_THAT(renamed.out, HasSubstr("done: the disc is written and verified"));
  ASSERT_TRUE(waitForDiscs(4));
  EXPECT_THAT(commandOutput("isoinfo -d -i '" + discs().back() + "'"),
              HasSubstr("Volume id: Colleague"));
}

// A burn that fails leaves the kept session for the next try, and says so.
TEST_F(KilnSessionsDaemonTest, AKeptSessionIsSaidToStayOnlyWhereItStays) {
  start();
  const auto tree = makeTree();
  vdrive("insert 0,0,0 DVD+RW");
  Result failed = kiln("burn --keep trip tree");
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_THAT(failed.out, HasSubstr("; the session stays on the server as trip: kiln burn "
                                    "--session trip tries again\n"));
  vdrive("insert 0,0,0 CD-R");
  Result retried = kiln("burn --session trip");
  ASSERT_EQ(retried.status, 0) << retried.out;
  ASSERT_TRUE(waitForDiscs(1));
  EXPECT_EQ(xorrisoTree(discs().back()), tree);
}

// A server that deletes every session after its job keeps none, and kiln does not claim
// it did.
TEST_F(KilnSessionsDaemonTest, AServerThatKeepsNoSessionIsNotSaidToKeepOne) {
  start({"removeSessions=true"});
  makeTree();
  Result r = kiln("burn --keep gone tree");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("kiln: the server deletes every session after its job: gone "
                               "was not kept\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("kept on the server")));
  EXPECT_THAT(listed(), IsEmpty());
}

// The table shows each session with what it holds, its size and the day it changed; a
// deleted session is gone from it and from the server's list.
TEST_F(KilnSessionsDaemonTest, SessionsAreListedWithSizeAndDateAndDeleted) {
  start();
  auto client = sessionWith({{"a.txt", std::string(3000, 'a')}, {"b.txt", "b"}}, "letters");
  ASSERT_TRUE(client->command("newSession music").ok);
  ASSERT_TRUE(client->command("quit").ok);
  client.reset();

  char today[16];
  const time_t now = std::time(nullptr);
  std::strftime(today, sizeof today, "%Y-%m-%d", std::gmtime(&now));
  Result table = kiln("sessions");
  ASSERT_EQ(table.status, 0) << table.out;
  EXPECT_THAT(table.out, ContainsRegex("\n  session +holds +size +changed\n"));
  EXPECT_THAT(table.out, ContainsRegex("\n  letters +2 files +[0-9]+ KB +" + std::string(today) +
                                       " [0-9][0-9]:[0-9][0-9]\n"));
  EXPECT_THAT(table.out, ContainsRegex("\n  music +nothing yet +" + std::string(today) +
                                       " [0-9][0-9]:[0-9][0-9]\n"));

  Result deleted = kiln("sessions delete letters");
  ASSERT_EQ(deleted.status, 0) << deleted.out;
  EXPECT_EQ(deleted.out, "session letters deleted\n");
  EXPECT_THAT(listed(), ElementsAre("HINT music"));
  EXPECT_FALSE(exists(sessionDir("alice-letters")));
  Result after = kiln("sessions");
  EXPECT_THAT(after.out, Not(HasSubstr("letters")));
  EXPECT_THAT(after.out, HasSubstr("music"));
}

// Each refusal is one sentence, and none leaves anything behind: no disc, no session, and
// for what kiln knows by itself no connection at all.
TEST_F(KilnSessionsDaemonTest, RefusalsComeBeforeAnythingIsSent) {
  start();
  makeTree();
  auto client = sessionWith({}, "empty");
  ASSERT_TRUE(client->command("quit").ok);
  client.reset();
  // The records of the account's making and of the session's.
  const size_t records = connects(2).size();
  const std::string longName(64 - 6, 'n');
  struct Case {
    std::string args;
    bool anonymous;
    std::string said;
    bool connects;  // kiln asks the server (for the list of sessions) before refusing
  };
  const std::vector<Case> cases = {
      {"burn --session trip", true,
       "kiln: saved sessions belong to an account, and kiln works anonymously here: set "
       "KILN_USER and KILN_PASSWORD or the credentials file\n",
       false},
      {"sessions delete trip", true,
       "kiln: saved sessions belong to an account, and kiln works anonymously here: set "
       "KILN_USER and KILN_PASSWORD or the credentials file\n",
       false},
      {"burn --keep my-trip tree", false,
       "kiln: the server keeps \"/\" and \"-\" in a session name as \"_\": name the session "
       "without them\n",
       false},
      {"burn --keep " + longName + " tree", false,
       "kiln: the session name \"" + longName +
           "\" is 58 bytes long, and the server keeps at most 58 for the account alice: "
           "shorten it\n",
       true},
      {"burn --keep " + longName + "n tree", false,
       "kiln: the session name \"" + longName +
           "n\" is 59 bytes long, and the server keeps at most 58 for the account alice: "
           "shorten it\n",
       false},
      {"burn --session .hidden", false, "kiln: a session name does not begin with \".\"\n", false},
      {"burn --session trip", false,
       "kiln: 127.0.0.1:" + std::to_string(daemon.port()) +
           " has no saved session trip of alice (kiln sessions lists them)\n",
       true},
      {"sessions delete trip", false,
       "kiln: 127.0.0.1:" + std::to_string(daemon.port()) +
           " has no saved session trip of alice (kiln sessions lists them)\n",
       true},
      {"burn --session empty", false, "kiln: the saved session empty holds nothing to burn\n",
       true},
  };
  size_t expected = records;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // The name as long as the account allows is no refusal: it is burned and kept.
    const bool refused = c.args != "burn --keep " + longName + " tree";
    Result r = kiln(c.args, c.anonymous);
    if (!refused) {
      EXPECT_EQ(r.status, 0) << r.out;
      ASSERT_TRUE(waitForDiscs(1));
      EXPECT_TRUE(exists(sessionDir("alice-" + longName)));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, c.said);
    }
    if (c.connects) ++expected;
    EXPECT_EQ(connects(expected).size(), expected);
  }
  EXPECT_EQ(discs().size(), 1u);
  EXPECT_THAT(listed(), testing::UnorderedElementsAre("HINT empty", "HINT " + longName));
  EXPECT_FALSE(exists(sessionDir("alice-trip")));
}

}  // namespace
