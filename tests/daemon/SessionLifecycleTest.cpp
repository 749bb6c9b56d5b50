// Who may open a session when, and how long it lives: the session queue, temporary
// sessions of anonymous and unnamed openings, recorded projects, and the spool running
// full.
#include <sys/mount.h>
#include <unistd.h>
#include <utime.h>

#include <regex>

#include "daemon/SessionDaemonSupport.h"

using namespace sessiontest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

namespace {

// Entries of the spool directory that are session directories.
std::vector<std::string> sessionsIn(const std::string& spool) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(spool)) {
    if (std::filesystem::exists(e.path() / "Kilnhost.info")) names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// With one session slot the second client hears "rank 1" and gets its session once the
// first one is closed.
TEST_F(SessionDaemonTest, SecondClientWaitsForTheOnlySessionSlot) {
  startDaemon({"maxOpenSessions=1"});
  auto first = loggedIn("alice");
  auto second = loggedIn("bob");
  ASSERT_TRUE(first->command("newSession one").ok);
  second->sendBytes("newSession two\n");
  ASSERT_TRUE(daemon.waitForOutput("Server::waitForService until 1 now 2"));
  EXPECT_FALSE(exists(sessionDir("bob-two")));
  EXPECT_EQ(answer(first->command("closeSession")), "OK ");
  Reply r = second->readReply();
  EXPECT_EQ(answer(r), "OK ");
  EXPECT_THAT(r.lines, ElementsAre("HINT rank 1"));
  EXPECT_TRUE(exists(sessionDir("bob-two") + "/Kilnhost.info"));
  // Now the first one waits, and gives up when it sends something.
  first->sendBytes("openSession one\n");
  ASSERT_TRUE(daemon.waitFor(
      [&] {
        std::string out = daemon.output();
        size_t first = out.find("Server::waitForService until 1 now 2");
        return first == std::string::npos ? std::string() : out.substr(first + 1);
      },
      "Server::waitForService until 1 now 2"));
  first->sendBytes("noop\n");
  r = first->readReply();
  EXPECT_EQ(answer(r), "ERR Waiting for session cancelled.");
  EXPECT_EQ(answer(first->readReply()), "OK ");  // the cancelling line is the next command
}

TEST_F(SessionDaemonTest, AnonymousSessionsAreNamedByConnectionAndDeletedAtTheEnd) {
  startDaemon();
  auto client = anonymous();
  ASSERT_TRUE(client->command("system box").ok);
  ASSERT_TRUE(client->command("user 7 carol").ok);
  Reply r = client->command("openSession work");
  ASSERT_EQ(answer(r), "OK ");
  std::vector<std::string> sessions = sessionsIn(daemon.spoolDir());
  ASSERT_THAT(sessions, SizeIs(1));
  EXPECT_TRUE(std::regex_match(sessions[0], std::regex("%:box%2D7%2Dcarol-[0-9]{4}")))
      << sessions[0];
  EXPECT_TRUE(putFile(*client, "f", "data").ok);
  // Another opening of the same connection replaces it at once.
  ASSERT_TRUE(client->command("newSession other").ok);
  std::vector<std::string> now = sessionsIn(daemon.spoolDir());
  EXPECT_EQ(now, sessions);  // same connection number, so the same (emptied) directory
  EXPECT_THAT(treeOf(sessionDir(sessions[0])), ElementsAre("Kilnhost.info", "Kilnhost.temporary"));
  EXPECT_TRUE(client->command("quit").ok);
  client->close();
  ASSERT_TRUE(daemon.waitForOutput("Server::~Server terminated"));
  EXPECT_THAT(sessionsIn(daemon.spoolDir()), IsEmpty());
}

// The names an anonymous client gives for itself are its own text, which any other client
// can give too: listings and session info show an anonymous client its own session only.
TEST_F(SessionDaemonTest, AnonymousClientsSeeOnlyTheirOwnSession) {
  startDaemon();
  auto anonymousAs = [&](const std::string& user) {
    auto client = anonymous();
    EXPECT_TRUE(client->command("system box").ok);
    EXPECT_TRUE(client->command("user 7 " + user).ok);
    return client;
  };
  auto first = anonymousAs("carol");
  ASSERT_EQ(answer(first->command("openSession")), "OK ");
  ASSERT_EQ(answer(putFile(*first, "letter", "private")), "OK file stored");
  Reply own = first->command("listSessions");
  ASSERT_THAT(own.lines, SizeIs(1));
  const std::string firstName = own.lines[0].substr(5);
  Reply info = first->command("getSessionInfo " + firstName);
  EXPECT_EQ(answer(info), "OK ");
  EXPECT_THAT(info.lines, ElementsAre("HINT files 1", "HINT tracks 1", StartsWith("HINT size "),
                                      StartsWith("HINT date ")));

  // The same names on another connection: nothing of the first one shows, before and
  // after it has a session of its own.
  auto second = anonymousAs("carol");
  Reply r = second->command("listSessions");
  EXPECT_EQ(answer(r), "OK ");
  EXPECT_THAT(r.lines, IsEmpty());
  r = second->command("getSessionInfo " + firstName);
  EXPECT_EQ(answer(r), "OK ");
  EXPECT_THAT(r.lines, ElementsAre("HINT files 0", "HINT tracks 0", "HINT size 0"));
  ASSERT_EQ(answer(second->command("openSession")), "OK ");
  r = second->command("listSessions");
  ASSERT_THAT(r.lines, SizeIs(1));
  const std::string secondName = r.lines[0].substr(5);
  EXPECT_NE(secondName, firstName);
  r = second->command("getSessionInfo " + firstName);
  EXPECT_THAT(r.lines, ElementsAre("HINT files 0", "HINT tracks 0", "HINT size 0"));
  r = second->command("getSessionInfo " + secondName);
  EXPECT_THAT(r.lines, ElementsAre("HINT files 0", "HINT tracks 0", StartsWith("HINT size "),
                                   StartsWith("HINT date ")));
  ASSERT_EQ(answer(putFile(*second, "a", "1")), "OK file stored");
  ASSERT_EQ(answer(putFile(*second, "b", "2")), "OK file stored");
  r = second->command("getSessionInfo " + secondName);
  EXPECT_THAT(r.lines, ElementsAre("HINT files 2", "HINT tracks 1", StartsWith("HINT size "),
                                   StartsWith("HINT date ")));
  EXPECT_THAT(first->command("listSessions").lines, ElementsAre("HINT " + firstName));
  info = first->command("getSessionInfo " + secondName);
  EXPECT_THAT(info.lines, ElementsAre("HINT files 0", "HINT tracks 0", "HINT size 0"));
}

TEST_F(SessionDaemonTest, UnnamedSessionOfAUserLivesAsLongAsTheConnection) {
  startDaemon();
  auto client = loggedIn();
  ASSERT_TRUE(client->command("newSession").ok);
  std::vector<std::string> sessions = sessionsIn(daemon.spoolDir());
  ASSERT_THAT(sessions, SizeIs(1));
  EXPECT_TRUE(std::regex_match(sessions[0], std::regex("alice-[0-9]{4}"))) << sessions[0];
  // A named session of the same connection deletes the unnamed one, and stays itself.
  ASSERT_TRUE(client->command("newSession keep").ok);
  EXPECT_THAT(sessionsIn(daemon.spoolDir()), ElementsAre("alice-keep"));
  ASSERT_TRUE(client->command("newSession").ok);
  client->close();
  ASSERT_TRUE(daemon.waitForOutput("Server::~Server terminated"));
  EXPECT_THAT(sessionsIn(daemon.spoolDir()), ElementsAre("alice-keep"));
}

TEST_F(SessionDaemonTest, ProjectIsRecordedAndReplayed) {
  startDaemon();
  auto client = loggedIn();
  ASSERT_TRUE(client->command("newSession p1").ok);
  ASSERT_TRUE(putFile(*client, "f", "x").ok);
  EXPECT_EQ(answer(client->command("saveProject p1")), "OK ");
  EXPECT_EQ(answer(client->command("mkdir a/b 755 0")), "OK ");
  EXPECT_EQ(answer(client->command("list .")), "OK list done");  // passes, recording goes on
  EXPECT_EQ(answer(client->command("mkdir c 755 0")), "OK ");
  EXPECT_EQ(answer(client->command("noop")), "OK ");  // ends the recording
  EXPECT_EQ(answer(client->command("mkdir d 755 0")), "OK directory created");
  EXPECT_FALSE(exists(sessionDir("alice-p1") + "/track001/a"));
  EXPECT_EQ(readFile(daemon.homeDir() + "/alice/p1"), "mkdir a/b 755 0\nmkdir c 755 0\n");
  EXPECT_THAT(daemon.output(), HasSubstr("project " + daemon.homeDir() + "/alice/p1 started"));

  Reply r = client->command("loadProject p1");
  EXPECT_EQ(answer(r), "OK ");
  EXPECT_THAT(r.lines, ElementsAre("HINT mkdir a/b 755 0", "HINT mkdir c 755 0"));

  struct stat st;
  ASSERT_EQ(::stat((daemon.homeDir() + "/alice/p1").c_str(), &st), 0);
  r = client->command("listProjects");
  EXPECT_EQ(answer(r), "OK ");
  // The session counts its data and three entries (the track, "f" and "d").
  EXPECT_THAT(r.lines, ElementsAre("HINT p1 1 1 " + std::to_string(1 + 3 * entryKB()) + " " +
                                   std::to_string(st.st_mtime)));
  EXPECT_EQ(answer(client->command("loadProject none")),
            "ERR Cannot open " + daemon.homeDir() + "/alice/none");
}

// On a small file system of its own the spool makes room by deleting the least recently
// used closed session, and says "out of disk space" when only open sessions are left.
TEST_F(SessionDaemonTest, FullSpoolEvictsOldSessionsThenRunsOutOfSpace) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string spool = daemon.path("tmpfs-spool");
  std::filesystem::create_directories(spool);
  if (::mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=24m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{spool};
  // 24 MB with 10 MB kept free leave room for about two sessions of 6 MB.
  startDaemon({"spoolDir=" + spool, "reservedMBytes=10", "maxMBytesPerSession=20",
               "maxMBytesInSpoolDir=100"});
  auto client = loggedIn();
  const std::string six(6 * 1024 * 1024, 's');
  for (const char* name : {"old", "mid"}) {
    ASSERT_TRUE(client->command(std::string("newSession ") + name).ok);
    ASSERT_EQ(answer(putFile(*client, "f", six)), "OK file stored") << name;
    ASSERT_TRUE(client->command("closeSession").ok);
  }
  // Make "old" the least recently used.
  struct utimbuf past {
    1000, 1000
  };
  ::utime((spool + "/alice-old").c_str(), &past);
  ASSERT_TRUE(client->command("newSession new").ok);
  EXPECT_EQ(answer(putFile(*client, "f", six)), "OK file stored");
  EXPECT_FALSE(exists(spool + "/alice-old"));
  EXPECT_TRUE(exists(spool + "/alice-mid/track001/f"));
  EXPECT_THAT(daemon.output(), HasSubstr("remove(" + spool + "/alice-old)"));

  // Only "mid" is left to go; after it, the open session itself cannot grow any more.
  EXPECT_EQ(answer(putFile(*client, "g", six)), "OK file stored");
  EXPECT_FALSE(exists(spool + "/alice-mid"));
  EXPECT_EQ(answer(putFile(*client, "h", six)), "ERR out of disk space");
  EXPECT_EQ(answer(client->command("noop")), "OK ");  // the rest of the data was read
  EXPECT_EQ(std::filesystem::file_size(spool + "/alice-new/track001/f"), six.size());
  EXPECT_EQ(std::filesystem::file_size(spool + "/alice-new/track001/g"), six.size());
}
