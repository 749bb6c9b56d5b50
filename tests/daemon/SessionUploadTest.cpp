// Sessions and uploads through the real daemon: track layout, reopening, quota and refused
// uploads that keep the stream in step, a stream that ends early, and a kill in the middle
// of an upload.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "daemon/SessionDaemonSupport.h"
#include "support/Immutable.h"

using namespace sessiontest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

TEST_F(SessionDaemonTest, FirstUploadCreatesTrackOne) {
  startDaemon();
  auto client = loggedIn();
  EXPECT_EQ(answer(client->command("newSession work")), "OK ");
  EXPECT_EQ(answer(putFile(*client, "a/b/c.txt", "hello", "600", "1000000")), "OK file stored");
  EXPECT_EQ(readFile(sessionDir("alice-work") + "/track001/a/b/c.txt"), "hello");
  struct stat st;
  ASSERT_EQ(::stat((sessionDir("alice-work") + "/track001/a/b/c.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtime, 1000000);
  // Up to date while the session is open: the data, and the track, a, b and c.txt.
  EXPECT_EQ(info("alice-work"), infoLines(1 + 4 * entryKB(), 1, 1));

  Reply r = client->command("getSessionInfo work");
  EXPECT_TRUE(r.ok);
  EXPECT_THAT(r.lines, ElementsAre("HINT files 1", "HINT tracks 1", StartsWith("HINT size "),
                                   StartsWith("HINT date ")));
  r = client->command("listSessions");
  EXPECT_THAT(r.lines, ElementsAre("HINT work"));
}

// The size and the date of a session come after the two lines older clients read: the
// size as the info file counts it, in bytes, and the date of its last change in UTC, which
// a later upload moves on. A session that does not exist has size 0 and no date.
TEST_F(SessionDaemonTest, SessionInfoEndsWithSizeAndDate) {
  startDaemon();
  auto client = loggedIn();
  const auto dateOf = [](const Reply& r) -> time_t {
    for (const std::string& line : r.lines) {
      struct tm utc {};
      const char* end = line.rfind("HINT date ", 0) == 0
                            ? ::strptime(line.c_str() + 10, "%Y-%m-%dT%H:%M:%SZ", &utc)
                            : nullptr;
      if (end != nullptr && *end == '\0') return ::timegm(&utc);
    }
    return -1;
  };
  const time_t before = std::time(nullptr);
  ASSERT_TRUE(client->command("newSession work").ok);
  ASSERT_EQ(answer(putFile(*client, "a.txt", std::string(5000, 'a'))), "OK file stored");
  ASSERT_TRUE(client->command("closeSession").ok);
  const time_t after = std::time(nullptr);

  Reply r = client->command("getSessionInfo work");
  ASSERT_EQ(answer(r), "OK ");
  ASSERT_THAT(r.lines, SizeIs(4));
  EXPECT_EQ(r.lines[0], "HINT files 1");
  EXPECT_EQ(r.lines[1], "HINT tracks 1");
  // 5000 bytes in whole KB, and an entry each for the track and the file.
  EXPECT_EQ(r.lines[2], "HINT size " + std::to_string((5 + 2 * entryKB()) * 1024));
  const time_t first = dateOf(r);
  EXPECT_GE(first, before);
  EXPECT_LE(first, after);

  // Reopened and added to a second later: the date follows.
  while (std::time(nullptr) <= first) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(client->command("openSession work").ok);
  ASSERT_EQ(answer(putFile(*client, "b.txt", "b")), "OK file stored");
  ASSERT_TRUE(client->command("closeSession").ok);
  EXPECT_GT(dateOf(client->command("getSessionInfo work")), first);

  EXPECT_THAT(client->command("getSessionInfo none").lines,
              ElementsAre("HINT files 0", "HINT tracks 0", "HINT size 0"));
}

// deleteSession takes one of the account's sessions out of the spool: the one open on the
// connection is closed first, one open on another connection stays, and an anonymous
// client, a name without a session and a bad name are refused.
TEST_F(SessionDaemonTest, DeleteSessionRemovesAnAccountsSession) {
  startDaemon();
  auto client = loggedIn();
  for (const char* name : {"kept", "gone"}) {
    ASSERT_TRUE(client->command(std::string("newSession ") + name).ok);
    ASSERT_EQ(answer(putFile(*client, "a", "1")), "OK file stored");
  }
  // "gone" is open here.
  EXPECT_EQ(answer(client->command("deleteSession gone")), "OK session deleted");
  EXPECT_FALSE(exists(sessionDir("alice-gone")));
  EXPECT_THAT(client->command("listSessions").lines, ElementsAre("HINT kept"));
  EXPECT_EQ(answer(putFile(*client, "b", "2")), "ERR no open session");
  EXPECT_EQ(answer(client->command("deleteSession gone")), "ERR no session gone");

  auto other = loggedIn();
  ASSERT_TRUE(other->command("openSession kept").ok);
  EXPECT_EQ(answer(client->command("deleteSession kept")), "ERR Cannot remove an active session.");
  ASSERT_TRUE(other->command("closeSession").ok);

  // Another account names its own sessions only; an anonymous client has none to delete.
  auto bob = loggedIn("bob");
  EXPECT_EQ(answer(bob->command("deleteSession kept")), "ERR no session kept");
  auto anon = anonymous();
  EXPECT_EQ(answer(anon->command("deleteSession kept")), "ERR Not logged in.");
  EXPECT_EQ(answer(client->command("deleteSession a/../kept")), "ERR file name contains /../");
  // From protocol 4 on arguments are %-decoded, and a control character can reach a name.
  ASSERT_TRUE(client->command("setProtocol 5").ok);
  EXPECT_EQ(answer(client->command("deleteSession %0Akept")), "ERR invalid file name");
  EXPECT_TRUE(exists(sessionDir("alice-kept") + "/track001/a"));
  EXPECT_EQ(answer(client->command("deleteSession kept")), "OK session deleted");
  EXPECT_THAT(client->command("listSessions").lines, IsEmpty());
}

// An audio track in between makes the next upload start a new data track; a reopened
// session goes on after its last track number.
TEST_F(SessionDaemonTest, TrackNumbersGoOnAcrossKindsAndReopening) {
  startDaemon();
  std::string wav = makeAudio("tone.wav", 1);
  ASSERT_FALSE(wav.empty());
  auto client = loggedIn();
  ASSERT_TRUE(client->command("newSession work").ok);
  EXPECT_TRUE(putFile(*client, "one", "1").ok);
  std::string audio = readFile(wav);
  Reply r = client->command("putTrack wav " + std::to_string(audio.size()), audio);
  EXPECT_EQ(answer(r), "OK file stored");
  EXPECT_TRUE(putFile(*client, "two", "2").ok);
  EXPECT_TRUE(client->command("closeSession").ok);
  EXPECT_THAT(treeOf(sessionDir("alice-work")),
              ElementsAre("Kilnhost.info", "track001", "track001/one", "track002.wav", "track003",
                          "track003/two"));

  r = client->command("openSession work");
  EXPECT_EQ(answer(r), "OK ");
  EXPECT_THAT(r.lines, ElementsAre("HINT files 2", "HINT tracks 3"));
  EXPECT_TRUE(putFile(*client, "three", "3").ok);
  EXPECT_EQ(readFile(sessionDir("alice-work") + "/track004/three"), "3");
  EXPECT_EQ(readFile(sessionDir("alice-work") + "/track001/one"), "1");

  // newSession on the same name starts from nothing.
  r = client->command("newSession work");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.lines.empty());
  EXPECT_THAT(treeOf(sessionDir("alice-work")), ElementsAre("Kilnhost.info"));
}

// Refused uploads read exactly the announced bytes: the line after them is the next command.
TEST_F(SessionDaemonTest, RefusedUploadsConsumeTheirData) {
  startDaemon({"maxMBytesPerSession=1"});
  auto client = loggedIn();
  std::string tenBytes = "noop noop\n";  // would be read as a command if left on the wire
  EXPECT_EQ(answer(client->command("putFile f 10 644 0", tenBytes)), "ERR no open session");
  EXPECT_EQ(answer(client->command("noop")), "OK ");

  ASSERT_TRUE(client->command("newSession work").ok);
  EXPECT_EQ(answer(client->command("putFile a/../b 10 644 0", tenBytes)),
            "ERR file name contains /../");
  EXPECT_EQ(answer(client->command("noop")), "OK ");
  EXPECT_EQ(answer(client->command("putFile f 10 9x9 0", tenBytes)), "ERR error in command");
  EXPECT_EQ(answer(client->command("noop")), "OK ");

  std::string big(2 * 1024 * 1024, 'b');
  std::copy(tenBytes.begin(), tenBytes.end(), big.begin() + 1000);
  EXPECT_EQ(answer(putFile(*client, "big", big)), "ERR session to big");
  EXPECT_EQ(answer(client->command("noop")), "OK ");
  EXPECT_EQ(answer(client->command("putFileStart cont")), "OK file created");
  EXPECT_EQ(answer(client->command("putFileContinue " + std::to_string(big.size()), big)),
            "ERR session to big");
  EXPECT_EQ(answer(client->command("putTrack iso " + std::to_string(big.size()), big)),
            "ERR session to big");
  EXPECT_EQ(answer(client->command("putFileEnd 644 0")), "OK file closed");
  EXPECT_EQ(answer(client->command("putFileContinue 10", tenBytes)), "ERR no open file");
  EXPECT_EQ(answer(client->command("noop")), "OK ");

  // What fits is still taken (in a new data track after the refused image track).
  std::string fits(1000 * 1024, 'f');
  EXPECT_EQ(answer(putFile(*client, "fits", fits)), "OK file stored");
  EXPECT_EQ(std::filesystem::file_size(sessionDir("alice-work") + "/track003/fits"), fits.size());
}

// The end of an upload whose mode and time cannot be set is refused, and the reply says why.
TEST_F(SessionDaemonTest, UploadEndThatCannotSetTheModeIsAnErrorReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file immutable needs root";
  startDaemon({});
  auto client = loggedIn();
  ASSERT_TRUE(client->command("newSession work").ok);
  EXPECT_EQ(answer(client->command("putFileStart kept")), "OK file created");
  EXPECT_EQ(answer(client->command("putFileContinue 4", "data")), "OK file continued");
  const std::string path = sessionDir("alice-work") + "/track001/kept";
  Immutable immutable(path);
  if (!immutable.set) GTEST_SKIP() << "the spool's filesystem has no immutable flag";
  EXPECT_EQ(answer(client->command("putFileEnd 600 1000000")),
            std::string("ERR cannot set the mode of kept: ") + std::strerror(EPERM));
  immutable.clear();
  EXPECT_EQ(answer(client->command("putFileContinue 4", "more")), "ERR no open file");
  EXPECT_EQ(answer(client->command("noop")), "OK ");
  EXPECT_EQ(readFile(path), "data");
}

TEST_F(SessionDaemonTest, AudioTracksRefusedWithoutAudioSupportConsumeTheirData) {
  startDaemon({"audioCDSupport=false"});
  auto client = loggedIn();
  ASSERT_TRUE(client->command("newSession work").ok);
  for (const char* type : {"wav", "MP3", "ogg"}) {
    EXPECT_EQ(answer(client->command(std::string("putTrack ") + type + " 10", "noop noop\n")),
              "ERR no audio CD support")
        << type;
    EXPECT_EQ(answer(client->command("noop")), "OK ");
  }
  EXPECT_EQ(answer(client->command("putTrack iso 3", "ISO")), "OK file stored");
  EXPECT_EQ(readFile(sessionDir("alice-work") + "/track001.iso"), "ISO");
}

TEST_F(SessionDaemonTest, StreamEndingEarlyFailsTheUpload) {
  startDaemon();
  int fd = daemon.rawConnect();
  DaemonProcess::sendAll(fd, "KILN\n");
  ASSERT_THAT(DaemonProcess::readReply(fd).final, HasSubstr("OK"));
  DaemonProcess::sendAll(fd, "newSession\n");
  ASSERT_EQ(DaemonProcess::readReply(fd).final, "OK ");
  DaemonProcess::sendAll(fd, "putFile part 1000 644 0\n" + std::string(100, 'p'));
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(DaemonProcess::readReply(fd).final, "ERR unexpected end of inStream");
  ::close(fd);
  ASSERT_TRUE(daemon.waitForOutput("Server::~Server terminated"));
}

// A daemon killed in the middle of an upload reopens the session with counters that cover
// what reached the disk, and a new track never goes into an old one.
TEST_F(SessionDaemonTest, KilledDuringAnUploadReopensWithMatchingCounters) {
  startDaemon();
  {
    auto client = loggedIn();
    ASSERT_TRUE(client->command("newSession work").ok);
    ASSERT_TRUE(putFile(*client, "one", std::string(3000, '1')).ok);
    ASSERT_TRUE(putFile(*client, "two", std::string(5000, '2')).ok);
    ASSERT_TRUE(client->command("putTrack iso 4096", std::string(4096, 'i')).ok);
    // An upload of 8 MB of which 3 MB arrive before the kill.
    const size_t announced = 8 * 1024 * 1024;
    const size_t sent = 3 * 1024 * 1024;
    client->sendBytes("putFile big " + std::to_string(announced) + " 644 0\n");
    client->sendBytes(std::string(sent, 'b'));
    std::string big = sessionDir("alice-work") + "/track003/big";
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((!exists(big) || std::filesystem::file_size(big) < sent) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(std::filesystem::file_size(big), sent);
    daemon.kill9();
  }
  // What the disk holds: 3 files in 3 tracks, and the data of all of them; six entries.
  uintmax_t onDiskKB = 6 * static_cast<uintmax_t>(entryKB());
  for (const char* f : {"track001/one", "track001/two", "track002.iso", "track003/big"}) {
    onDiskKB += (std::filesystem::file_size(sessionDir("alice-work") + "/" + f) + 1023) / 1024;
  }
  daemon.start();
  auto client = loggedIn();
  Reply r = client->command("openSession work");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_THAT(r.lines, ElementsAre("HINT files 3", "HINT tracks 3"));
  int size = -1;
  std::sscanf(info("alice-work").c_str(), "sizeInKBytes=%d", &size);
  EXPECT_GE(static_cast<uintmax_t>(size), onDiskKB);
  EXPECT_LE(static_cast<uintmax_t>(size), onDiskKB + 1024 + 16);

  EXPECT_TRUE(client->command("putTrack iso 3", "new").ok);
  EXPECT_EQ(readFile(sessionDir("alice-work") + "/track004.iso"), "new");
  EXPECT_EQ(readFile(sessionDir("alice-work") + "/track002.iso"), std::string(4096, 'i'));
}

// Directories and empty files take room in the spool and work for mkisofs: they count
// towards the session's limit like data, and the one that would pass it is refused.
TEST_F(SessionDaemonTest, EmptyEntriesRunIntoTheSessionLimit) {
  startDaemon({"maxMBytesPerSession=1"});
  auto client = loggedIn();
  ASSERT_TRUE(client->command("newSession work").ok);
  int made = 0;
  Reply r;
  for (int i = 0; i < 2000; ++i) {
    r = client->command("mkdir d" + std::to_string(i) + " 755 0");
    if (!r.ok) break;
    ++made;
  }
  EXPECT_EQ(answer(r), "ERR session to big");
  EXPECT_GT(made, 0);
  EXPECT_LT(made, 1024);  // each costs at least a kilobyte
  EXPECT_EQ(answer(putFile(*client, "empty", "")), "ERR session to big");
  EXPECT_EQ(answer(client->command("noop")), "OK ");
  EXPECT_FALSE(exists(sessionDir("alice-work") + "/track001/empty"));
  int size = -1;
  ASSERT_EQ(std::sscanf(info("alice-work").c_str(), "sizeInKBytes=%d", &size), 1);
  EXPECT_LE(size, 1024);
  EXPECT_GT(size, made);
}

// An anonymous client's upload never makes room from an account's saved sessions: with the
// spool short of room it is refused, and they stay.
TEST_F(SessionDaemonTest, AnonymousUploadsLeaveTheSavedSessionsOfAccounts) {
  startDaemon({"maxMBytesInSpoolDir=2", "maxMBytesPerSession=2"});
  const std::string part(600 * 1024, 's');
  auto alice = loggedIn();
  for (const char* name : {"first", "second"}) {
    ASSERT_TRUE(alice->command(std::string("newSession ") + name).ok);
    ASSERT_EQ(answer(putFile(*alice, "f", part)), "OK file stored") << name;
    ASSERT_TRUE(alice->command("closeSession").ok);
  }
  // 1200 KB are taken: 900 KB more fit only with one of alice's sessions gone.
  auto anonymous = daemon.client();
  ASSERT_TRUE(anonymous->command("newSession drop").ok);
  EXPECT_EQ(answer(putFile(*anonymous, "big", std::string(900 * 1024, 'a'))),
            "ERR out of disk space");
  EXPECT_EQ(answer(anonymous->command("noop")), "OK ");  // the data was read all the same
  EXPECT_TRUE(exists(sessionDir("alice-first") + "/track001/f"));
  EXPECT_TRUE(exists(sessionDir("alice-second") + "/track001/f"));

  // Once that client is gone with its session, alice's own upload of the same takes her
  // older session.
  anonymous.reset();
  ASSERT_TRUE(daemon.waitForOutput("Server::~Server terminated"));
  ASSERT_TRUE(alice->command("newSession third").ok);
  EXPECT_EQ(answer(putFile(*alice, "big", std::string(900 * 1024, 'b'))), "OK file stored");
  EXPECT_FALSE(exists(sessionDir("alice-first")));
  EXPECT_TRUE(exists(sessionDir("alice-second") + "/track001/f"));
}
