// The spool store: session ids, the start-up count, opening sessions through the queue,
// size accounting, eviction of old sessions, the write errors and the writers' pauses.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "StorageTestSupport.h"
#include "support/Announced.h"
#include "support/Immutable.h"

using namespace storagetest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// Users of 1 to 63 characters without '/' and '-' keep the ids their directories have
// always had; every other user gets an escaped user part after "%", so that no two users
// share a prefix.
TEST(StoreIdTest, PlainUsersKeepTheirIdsAndOthersAreEscaped) {
  const std::string user63(63, 'u');
  const std::string user64(64, 'u');
  const struct {
    std::string user, name, id;
  } cases[] = {
      {"alice", "work", "alice-work"},
      {"j_doe", "x/y-z", "j_doe-x_y_z"},
      {"bob", "", "bob-"},
      {user63, "name", user63 + "-"},
      {"ab", std::string(100, 'n'), "ab-" + std::string(61, 'n')},
      {"a-b", "x/y", "%a%2Db-x_y"},
      {"/-", "-/", "%%2F%2D-__"},
      {"%41", "w", "%%2541-w"},
      {":unknown", "0001", ":unknown-0001"},
      {":box-7-carol", "0001", "%:box%2D7%2Dcarol-0001"},
      {"a-\tb", "w", "%a%2D%09b-w"},
      {user64 + "A", "w", "%" + user64 + "A-w"},
      {user64 + "B", std::string(100, 'n'), "%" + user64 + "B-" + std::string(63, 'n')},
      {"", "w", "%-w"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Store::makeSessionId(String(c.user), String(c.name)).str(), c.id)
        << c.user << " / " << c.name;
  }
  // The user part ends at the first '-': a user's prefix starts no other user's ids.
  std::vector<std::string> prefixes;
  for (const auto& c : cases) {
    prefixes.push_back(Store::makeSessionId(String(c.user), String("")).str());
  }
  for (size_t i = 0; i < prefixes.size(); ++i) {
    EXPECT_EQ(prefixes[i].find('-'), prefixes[i].size() - 1) << prefixes[i];
    for (size_t j = 0; j < prefixes.size(); ++j) {
      if (i != j) {
        EXPECT_FALSE(prefixes[j].starts_with(prefixes[i])) << prefixes[i];
      }
    }
  }

  const std::string tooLong(Store::kMaxUserPart, '-');
  EXPECT_FALSE(Store::canOwnSessions(String(tooLong)));
  EXPECT_TRUE(Store::canOwnSessions(String(std::string(Store::kMaxUserPart - 1, 'u'))));
  try {
    Store::makeSessionId(String(tooLong), String("w"));
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "user name too long for a session");
  }
}

class StoreTest : public StoreFixture {};

TEST_F(StoreTest, StartUpCountsOnlyDirectoriesWithAnInfoFile) {
  makeSessionDir(sessionDir("alice-one"), "sizeInKBytes=100\nfiles=3\ntracks=1\n");
  makeSessionDir(sessionDir("bob-two"), "files=1\nsizeInKBytes=250\n");
  writeFile(sessionDir("stray.iso"), "not a session");
  std::filesystem::create_directories(sessionDir("alice-noinfo"));
  open();
  EXPECT_EQ(store->sessionsTotal(), 2);
  EXPECT_EQ(store->sizeInKBytes(), 350);
  EXPECT_EQ(store->maxSizeInKBytes(), 100 * 1024);
  EXPECT_EQ(store->activeCount(), 0);
  EXPECT_GT(store->blockSize(), 0);
  EXPECT_EQ(store->reservedBlocks(), int64_t{10} * 1048576 / store->blockSize());
  EXPECT_THAT(log.text(), HasSubstr("sessionsTotal=2, sizeInKBytes = 350, reservedBlocks = "));
}

// A temporary session lives as long as its connection. Those that a run ended by a signal
// left behind go when the next store is set up, before any client could open one of them
// again under the same connection number; sessions kept by name stay and are counted.
TEST_F(StoreTest, StartUpRemovesTemporarySessionsLeftByAnEarlierRun) {
  const std::string anonymous = sessionDir("%:box%2D7%2Dcarol-0001");
  makeSessionDir(anonymous, "sizeInKBytes=50\nfiles=1\ntracks=1\n");
  writeFile(anonymous + "/Kilnhost.temporary", "");
  std::filesystem::create_directories(anonymous + "/track001");
  writeFile(anonymous + "/track001/letter", "the previous user's file");
  makeSessionDir(sessionDir("alice-0002"), "sizeInKBytes=30\nfiles=1\ntracks=1\n");
  writeFile(sessionDir("alice-0002") + "/Kilnhost.temporary", "");
  // Killed while it was being made: the mark is there, the info file not yet.
  std::filesystem::create_directories(sessionDir("alice-0003"));
  writeFile(sessionDir("alice-0003") + "/Kilnhost.temporary", "");
  makeSessionDir(sessionDir("alice-keep"), "sizeInKBytes=20\nfiles=1\ntracks=1\n");
  open();
  EXPECT_FALSE(exists(anonymous));
  EXPECT_FALSE(exists(sessionDir("alice-0002")));
  EXPECT_FALSE(exists(sessionDir("alice-0003")));
  EXPECT_TRUE(exists(sessionDir("alice-keep") + "/Kilnhost.info"));
  EXPECT_EQ(store->sessionsTotal(), 1);
  EXPECT_EQ(store->sizeInKBytes(), 20);
  for (const std::string& gone : {anonymous, sessionDir("alice-0002"), sessionDir("alice-0003")}) {
    EXPECT_THAT(log.text(),
                HasSubstr("removed the temporary session " + gone + " left by an earlier run"));
  }
  // The next anonymous client of connection 1 gets an empty session of its own.
  ScriptedClient next(1);
  auto session = store->createSession(next, ":box-7-carol", "0001", false);
  EXPECT_EQ(session->files(), 0);
  EXPECT_FALSE(exists(anonymous + "/track001"));
}

// The mark follows what the opening makes of the session, and only marked sessions go at
// the next start.
TEST_F(StoreTest, TemporarySessionsAreMarkedAndGoAtTheNextStart) {
  open();
  ScriptedClient first(1);
  ScriptedClient second(2);
  auto mark = [&](const std::string& id) { return sessionDir(id) + "/Kilnhost.temporary"; };
  {
    auto temporary = store->createSession(first, ":box-7-carol", "0001", false, true);
    auto kept = store->createSession(second, "alice", "keep", false);
    EXPECT_TRUE(exists(mark("%:box%2D7%2Dcarol-0001")));
    EXPECT_FALSE(exists(mark("alice-keep")));
  }
  {
    auto reopened = store->createSession(second, "alice", "keep", false, true);
    EXPECT_TRUE(exists(mark("alice-keep")));
  }
  {
    auto reopened = store->createSession(second, "alice", "keep", false, false);
    EXPECT_FALSE(exists(mark("alice-keep")));
  }
  // The connections never ended: the next store finds both directories.
  store.reset();
  open();
  EXPECT_FALSE(exists(sessionDir("%:box%2D7%2Dcarol-0001")));
  EXPECT_TRUE(exists(sessionDir("alice-keep") + "/Kilnhost.info"));
  EXPECT_EQ(store->sessionsTotal(), 1);
}

TEST_F(StoreTest, MissingSpoolDirectoryFailsTheStart) {
  std::filesystem::remove_all(spool());
  EXPECT_EQ(errorOf([&] { open(); }), "spoolDir does not exist");
}

TEST_F(StoreTest, ImageFilesOnTheSpoolTakeRoomFromTheLimit) {
  configure("imageOnTheFly=false");
  configure("CDwriters=0,0,0;0,1,0");
  writeFile(spool() + "/cdimage1.iso", "old image");
  open();
  EXPECT_EQ(store->maxSizeInKBytes(), (100 - 2 * 10) * 1024);
  EXPECT_TRUE(store->imageOnSpoolDevice(0));
  EXPECT_TRUE(store->imageOnSpoolDevice(1));
  EXPECT_FALSE(store->imageOnSpoolDevice(2));
  EXPECT_EQ(std::filesystem::file_size(spool() + "/cdimage0.iso"), 0u);
  EXPECT_EQ(std::filesystem::file_size(spool() + "/cdimage1.iso"), 0u);  // truncated
  EXPECT_EQ(store->sessionsTotal(), 0);  // the image files are no sessions
  EXPECT_THAT(log.text(), HasSubstr("imageFileDevice = "));
}

TEST_F(StoreTest, NewSessionCreatesDirectoryAndInfoFile) {
  open();
  auto session = openSession("work");
  EXPECT_EQ(session->id().str(), "alice-work");
  EXPECT_TRUE(std::filesystem::is_directory(sessionDir("alice-work")));
  EXPECT_EQ(readText(sessionDir("alice-work") + "/Kilnhost.info"), "");
  EXPECT_EQ(std::filesystem::status(sessionDir("alice-work")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(store->sessionsTotal(), 1);
  EXPECT_EQ(store->activeCount(), 1);
  EXPECT_EQ(store->queue().position(1), 0);

  session.reset();
  EXPECT_EQ(store->activeCount(), 0);
  EXPECT_EQ(store->queue().count(), 0);
  EXPECT_TRUE(std::filesystem::exists(sessionDir("alice-work")));  // stays in the spool
}

TEST_F(StoreTest, ReopenKeepsTheFilesAndTouchesTheDirectory) {
  makeSessionDir(sessionDir("alice-work"), "sizeInKBytes=7\nfiles=2\ntracks=3\n", 1000);
  writeFile(sessionDir("alice-work") + "/keep", "x");
  open();
  auto session = openSession("work");
  EXPECT_EQ(session->files(), 2);
  EXPECT_EQ(session->tracks(), 3);
  EXPECT_EQ(session->sizeInKBytes(), 7);
  EXPECT_TRUE(exists(sessionDir("alice-work") + "/keep"));
  struct stat st;
  ASSERT_EQ(::stat(sessionDir("alice-work").c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000);
  EXPECT_EQ(store->sessionsTotal(), 1);  // not new
  EXPECT_THAT(log.text(), HasSubstr("read previous session: files=2, tracks=3, size_KB=7"));
}

// The touch is what keeps a session in use from looking old: one that fails is logged with
// the directory and the reason, and the session opens all the same.
TEST_F(StoreTest, ReopenThatCannotTouchTheDirectoryIsLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a directory immutable needs root";
  makeSessionDir(sessionDir("alice-work"), "sizeInKBytes=7\nfiles=2\ntracks=3\n", 1000);
  open();
  Immutable immutable(sessionDir("alice-work"));
  if (!immutable.set) GTEST_SKIP() << "the spool's filesystem has no immutable flag";
  auto session = openSession("work");
  EXPECT_EQ(session->files(), 2);
  EXPECT_THAT(log.text(), HasSubstr("cannot set the time of " + sessionDir("alice-work") + ": " +
                                    std::strerror(EPERM)));
  immutable.clear();
}

TEST_F(StoreTest, FreshSessionEmptiesAnExistingOneAndCountsItAgain) {
  makeSessionDir(sessionDir("alice-work"), "sizeInKBytes=7\nfiles=2\ntracks=3\n");
  writeFile(sessionDir("alice-work") + "/old", "x");
  open();
  ASSERT_EQ(store->sizeInKBytes(), 7);
  auto session = openSession("work", /*fresh=*/true);
  EXPECT_EQ(session->tracks(), 0);
  EXPECT_FALSE(exists(sessionDir("alice-work") + "/old"));
  EXPECT_EQ(store->sessionsTotal(), 1);
  EXPECT_EQ(store->sizeInKBytes(), 0);
}

TEST_F(StoreTest, RefusedOpeningsLeaveNoQueueEntry) {
  std::filesystem::create_directories(sessionDir("alice-noinfo"));
  writeFile(sessionDir("alice-plain"), "a file");
  open();
  auto work = openSession("work", false, 1);
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"noinfo", "Cannot get session directory."},
      {"plain", "Cannot get session directory."},
      {"work", "The session ID is already active."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { openSession(c.name, false, 2); }), c.error) << c.name;
    EXPECT_EQ(store->queue().position(2), store->queue().count()) << c.name;
  }
  EXPECT_EQ(store->queue().count(), 1);
  EXPECT_EQ(store->activeCount(), 1);
}

TEST_F(StoreTest, FullQueueRefusesAtOnce) {
  configure("maxOpenConnections=1");
  open();
  auto first = openSession("one", false, 1);
  ScriptedClient second(2);
  EXPECT_EQ(errorOf([&] { store->createSession(second, "bob", "two", false); }),
            "too many users at the same time");
  EXPECT_EQ(second.waits.load(), 0);
}

// With one session slot the second client waits with "rank 1" and gets its session as soon
// as the first one is closed.
TEST_F(StoreTest, SecondClientWaitsForTheSlot) {
  configure("maxOpenSessions=1");
  open();
  auto first = openSession("one", false, 1);
  ScriptedClient second(2);
  std::atomic<bool> waiting{false};
  second.onWait = [&] {
    waiting = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::unique_ptr<Session> got;
  std::string error;
  std::thread t([&] {
    try {
      got = store->createSession(second, "bob", "two", false);
    } catch (const Exception& e) {
      error = e.message.str();
    }
  });
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(store->activeCount(), 1);
  EXPECT_EQ(store->queue().position(2), 1);
  first.reset();
  t.join();
  ASSERT_TRUE(got) << error;
  EXPECT_EQ(got->id().str(), "bob-two");
  EXPECT_THAT(second.told(), ElementsAre("rank 1"));
  EXPECT_EQ(store->queue().position(2), 0);
}

TEST_F(StoreTest, CancelledWaitLeavesTheQueue) {
  configure("maxOpenSessions=1");
  open();
  auto first = openSession("one", false, 1);
  ScriptedClient second(2);
  second.cancelAfter = 1;
  EXPECT_EQ(errorOf([&] { store->createSession(second, "bob", "two", false); }),
            "Waiting for session cancelled.");
  EXPECT_EQ(store->queue().count(), 1);
  EXPECT_FALSE(exists(sessionDir("bob-two")));
}

TEST_F(StoreTest, RemoveRefusesAnOpenSessionAndSubtractsTheSize) {
  makeSessionDir(sessionDir("alice-old"), "sizeInKBytes=40\n");
  open();
  auto session = openSession("work");
  EXPECT_EQ(errorOf([&] { store->remove("alice-work"); }), "Cannot remove an active session.");
  store->remove("alice-old");
  EXPECT_FALSE(exists(sessionDir("alice-old")));
  EXPECT_EQ(store->sizeInKBytes(), 0);
  EXPECT_EQ(store->sessionsTotal(), 1);
  EXPECT_THAT(log.text(), HasSubstr("remove(" + sessionDir("alice-old") + ")"));
}

TEST_F(StoreTest, EveryWriteIsRoundedUpToWholeKilobytes) {
  open();
  auto session = openSession("work");
  std::string path = sessionDir("alice-work") + "/data";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  store->write("x", 1, fd);
  EXPECT_EQ(store->sizeInKBytes(), 1);
  std::string hundred(100, 'y');
  for (int i = 0; i < 10; ++i) store->write(hundred.data(), 100, fd);
  EXPECT_EQ(store->sizeInKBytes(), 11);
  std::string two(2049, 'z');
  store->write(two.data(), 2049, fd);
  EXPECT_EQ(store->sizeInKBytes(), 14);
  ::close(fd);
  EXPECT_EQ(std::filesystem::file_size(path), 1u + 1000u + 2049u);
}

// Over the size limit the least recently used inactive sessions go, oldest first, until
// the limit holds; plain files, directories without an info file and open sessions stay.
TEST_F(StoreTest, WriteOverTheLimitEvictsTheOldestInactiveSessions) {
  configure("maxMBytesInSpoolDir=100");
  makeSessionDir(sessionDir("bob-a"), "sizeInKBytes=40960\n", 3000);
  makeSessionDir(sessionDir("bob-b"), "sizeInKBytes=40960\n", 1000);
  makeSessionDir(sessionDir("bob-c"), "sizeInKBytes=40960\n", 2000);
  writeFile(sessionDir("stray"), "x");
  setMtime(sessionDir("stray"), 10);
  std::filesystem::create_directories(sessionDir("noinfo"));
  setMtime(sessionDir("noinfo"), 10);
  open();
  ASSERT_EQ(store->sizeInKBytes(), 3 * 40960);
  auto session = openSession("work");
  int fd = ::open((sessionDir("alice-work") + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  store->write("x", 1, fd);
  ::close(fd);
  EXPECT_THAT(treeOf(spool()),
              UnorderedElementsAre("alice-work", "alice-work/Kilnhost.info", "alice-work/f",
                                   "bob-a", "bob-a/Kilnhost.info", "bob-c", "bob-c/Kilnhost.info",
                                   "noinfo", "stray"));
  EXPECT_EQ(store->sizeInKBytes(), 2 * 40960 + 1);
  EXPECT_EQ(store->sessionsTotal(), 3);
}

TEST_F(StoreTest, OutOfDiskSpaceWhenOnlyOpenSessionsAreLeft) {
  configure("maxMBytesInSpoolDir=1");
  open();
  auto session = openSession("work");
  std::string path = sessionDir("alice-work") + "/f";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  std::string half(512 * 1024, 'h');
  store->write(half.data(), static_cast<int>(half.size()), fd);
  store->write(half.data(), static_cast<int>(half.size()), fd);
  EXPECT_EQ(errorOf([&] { store->write("x", 1, fd); }), "out of disk space");
  ::close(fd);
  EXPECT_EQ(std::filesystem::file_size(path), 1024u * 1024u);  // what was written stays
  EXPECT_EQ(store->sizeInKBytes(), 1025);
}

// Old sessions go only for a piece that then fits: a piece that breaks the limit even with
// every one of them gone is refused, and they all stay, whole and counted.
TEST_F(StoreTest, PieceThatCannotFitEvictsNothing) {
  configure("maxMBytesInSpoolDir=1");
  makeSessionDir(sessionDir("bob-a"), "sizeInKBytes=300\n", 1000);
  writeFile(sessionDir("bob-a") + "/data", "kept");
  makeSessionDir(sessionDir("bob-b"), "sizeInKBytes=300\n", 2000);
  open();
  auto session = openSession("work");
  int fd = ::open((sessionDir("alice-work") + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string big(1100 * 1024, 'b');
  EXPECT_EQ(errorOf([&] { store->write(big.data(), static_cast<int>(big.size()), fd); }),
            "out of disk space");
  ::close(fd);
  EXPECT_EQ(readText(sessionDir("bob-a") + "/data"), "kept");
  EXPECT_TRUE(exists(sessionDir("bob-b") + "/Kilnhost.info"));
  EXPECT_THAT(treeOf(spool()), UnorderedElementsAre("alice-work", "alice-work/Kilnhost.info",
                                                    "alice-work/f", "bob-a", "bob-a/Kilnhost.info",
                                                    "bob-a/data", "bob-b", "bob-b/Kilnhost.info"));
  EXPECT_EQ(store->sessionsTotal(), 3);
  EXPECT_EQ(store->sizeInKBytes(), 2 * 300 + 1100);  // the refused piece stays counted
}

// A temporary session (an anonymous client's) makes room only from other temporary sessions:
// the saved sessions of the accounts stay, and its upload is refused when that is not
// enough. An account's upload takes the oldest session, whoever's.
TEST_F(StoreTest, TemporarySessionsEvictOnlyTemporarySessions) {
  const struct {
    const char* what;
    bool temporaryWriter;
    bool closedTemporary;  // a temporary session whose connection has not removed it yet
    size_t kbytes;
    std::string error;
    std::vector<std::string> left;
  } cases[] = {
      {"anonymous upload, a closed temporary session",
       true,
       true,
       500,
       "",
       {"alice-saved1", "alice-saved2"}},
      {"anonymous upload, only saved sessions",
       true,
       false,
       700,
       "out of disk space",
       {"alice-saved1", "alice-saved2"}},
      {"account upload", false, true, 500, "", {"alice-saved2", ":unknown-0001"}},
  };
  configure("maxMBytesInSpoolDir=1");
  configure("removeSessions=false");  // a closed session stays on the disk
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store.reset();
    std::filesystem::remove_all(spool());
    makeSessionDir(sessionDir("alice-saved1"), "sizeInKBytes=200\n", 1000);
    makeSessionDir(sessionDir("alice-saved2"), "sizeInKBytes=200\n", 2000);
    open();
    auto upload = [](Session& s, size_t bytes) {
      MemoryInput in(std::string(bytes, 'u'));
      return errorOf([&] { s.putFile("f", Announced(in, static_cast<int64_t>(bytes)), 0644, 0); });
    };
    ScriptedClient first(1);
    ScriptedClient second(2);
    if (c.closedTemporary) {
      auto left = store->createSession(first, ":unknown", "0001", false, true);
      ASSERT_EQ(upload(*left, 200 * 1024), "");
    }
    auto writer = c.temporaryWriter ? store->createSession(second, ":unknown", "0002", false, true)
                                    : store->createSession(second, "carol", "work", false);
    // With 400 or 600 KB and the entries there, the upload fits with one 200 KB session gone.
    EXPECT_EQ(upload(*writer, c.kbytes * 1024), c.error);
    std::vector<std::string> left;
    for (const char* id : {"alice-saved1", "alice-saved2", ":unknown-0001"}) {
      if (exists(sessionDir(id))) left.push_back(id);
    }
    EXPECT_EQ(left, c.left);
  }
}

// A file system full although the spool has room (here /dev/full, which always says so): no
// session that goes would make the write fit, so none goes, and the write fails instead of
// trying forever.
TEST_F(StoreTest, NoSpaceThatTheSpoolDoesNotExplainFailsAndDeletesNothing) {
  makeSessionDir(sessionDir("bob-a"), "sizeInKBytes=1\n", 1000);
  makeSessionDir(sessionDir("bob-b"), "sizeInKBytes=1\n", 2000);
  open();
  auto session = openSession("work");
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(errorOf([&] { store->write("abc", 3, full); }), "out of disk space");
  ::close(full);
  EXPECT_TRUE(exists(sessionDir("bob-a") + "/Kilnhost.info"));
  EXPECT_TRUE(exists(sessionDir("bob-b") + "/Kilnhost.info"));
  EXPECT_TRUE(exists(sessionDir("alice-work")));
  EXPECT_EQ(store->sessionsTotal(), 3);
}

TEST_F(StoreTest, WriteErrorsAreNamedByTheirCause) {
  open();
  std::string dataPath = dir / "big";
  const struct {
    const char* what;
    std::function<int()> openTarget;
    int length;
    std::string error;
  } cases[] = {
      {"closed descriptor", [] { return 1000; }, 10, "bad file descriptor"},
      {"read-only descriptor",
       [&] {
         writeFile(dataPath, "");
         return ::open(dataPath.c_str(), O_RDONLY | O_CLOEXEC);
       },
       10, "bad file descriptor"},
      {"eventfd (short write)", [] { return ::eventfd(0, EFD_CLOEXEC); }, 3, "unknown error"},
  };
  for (const auto& c : cases) {
    int fd = c.openTarget();
    std::string data(static_cast<size_t>(c.length), 'd');
    EXPECT_EQ(errorOf([&] { store->write(data.data(), c.length, fd); }), c.error) << c.what;
    if (fd != 1000) ::close(fd);
  }
}

TEST_F(StoreTest, FileSizeLimitIsReportedAsFileTooBig) {
  open();
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string path = dir / "limited";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  std::string data(3000, 'l');
  std::string error = errorOf([&] { store->write(data.data(), 3000, fd); });
  ::close(fd);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(error, "file to big");
  EXPECT_EQ(std::filesystem::file_size(path), 1000u);
}

// While a writer writes with a fifo that is not full, deletions and writes wait; they go on
// once the check says the fifo is safe.
TEST_F(StoreTest, DeletionsAndWritesWaitWhileAWriterNeedsTheDisk) {
  makeSessionDir(sessionDir("bob-old"), "sizeInKBytes=1\n");
  open();
  auto session = openSession("work");
  std::string file = sessionDir("alice-work") + "/f";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);

  // The old session is renamed before it is deleted: its info file is looked for anywhere
  // in the spool.
  auto oldInfoLeft = [&] {
    for (const std::string& entry : treeOf(spool())) {
      if (entry.ends_with("bob-old/Kilnhost.info")) return true;
    }
    return false;
  };
  int busyLooks = 0;
  std::vector<bool> oldExisted;
  std::vector<uintmax_t> fileSizes;
  store->setWritingCheck(
      [&] {
        oldExisted.push_back(oldInfoLeft());
        fileSizes.push_back(std::filesystem::file_size(file));
        return busyLooks-- > 0;
      },
      std::chrono::milliseconds(1));

  busyLooks = 3;
  store->write("abc", 3, fd);
  EXPECT_THAT(fileSizes, ElementsAre(0u, 0u, 0u, 0u));  // nothing written while busy
  EXPECT_EQ(std::filesystem::file_size(file), 3u);

  busyLooks = 2;
  oldExisted.clear();
  store->remove("bob-old");
  ASSERT_GE(oldExisted.size(), 3u);
  EXPECT_TRUE(oldExisted[0] && oldExisted[1] && oldExisted[2]);
  EXPECT_FALSE(exists(sessionDir("bob-old")));
  EXPECT_FALSE(oldInfoLeft());
  ::close(fd);
}

// The client whose upload or deletion pauses is told once per pause, when it begins and when
// it ends, however many looks the pause takes. A client that hangs up ends the pause of its
// upload at once with an error and nothing written; a deletion, once begun, goes on to its
// end without the client.
TEST_F(StoreTest, APauseIsToldToItsClientAndEndsWhenTheClientHangsUp) {
  struct Case {
    const char* name;
    bool deletion;
    int busyLooks;
    int hangUpAt;
    std::vector<std::string> told;
    const char* error;  // of the write, or null
  };
  const std::vector<Case> cases = {
      {"a write that finds no writer in danger", false, 0, -1, {}, nullptr},
      {"a write that pauses for three looks", false, 3, -1, {"begins", "ended"}, nullptr},
      {"a write whose client hangs up", false, 1000, 2, {"begins"},
       "the client hung up during the pause"},
      {"a deletion that pauses", true, 3, -1, {"begins", "ended"}, nullptr},
      {"a deletion whose client hangs up", true, 5, 1, {"begins"}, nullptr},
  };
  open();
  auto session = openSession("work");
  const std::string file = sessionDir("alice-work") + "/f";
  int busyLooks = 0;
  store->setWritingCheck([&] { return busyLooks-- > 0; }, std::chrono::milliseconds(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPauseClient client;
    client.hangUpAt = c.hangUpAt;
    PauseClient::Serving serving(client);
    busyLooks = c.busyLooks;
    if (c.deletion) {
      makeSessionDir(sessionDir("bob-old"), "sizeInKBytes=1\n");
      writeFile(sessionDir("bob-old") + "/data", "data");
      store->remove("bob-old");
      EXPECT_FALSE(exists(sessionDir("bob-old")));
      EXPECT_THAT(treeOf(spool()), Not(Contains(HasSubstr("bob-old"))));
    } else {
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      std::string error;
      try {
        store->write("abc", 3, fd);
      } catch (const Exception& e) {
        error = e.message.str();
      }
      ::close(fd);
      EXPECT_EQ(error, c.error ? c.error : "");
      EXPECT_EQ(std::filesystem::file_size(file), c.error ? 0u : 3u);
    }
    EXPECT_EQ(client.told, c.told);
    if (c.hangUpAt > 0) {
      EXPECT_EQ(client.waits, c.hangUpAt);
    }
  }
}

namespace {

// Runs `call` on a thread of its own and tells whether it finished while the caller waits
// (up to half a minute: a call that waits for a lock the caller holds never finishes in
// that time). The thread is joined by `join`, after the caller let go of what it held.
class ConcurrentCall {
 public:
  bool completes(std::function<void()> call) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    thread_ = std::thread([call = std::move(call), done] {
      call();
      done->set_value();
    });
    return finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  ~ConcurrentCall() { join(); }

 private:
  std::thread thread_;
};

}  // namespace

// A removed session is renamed out of the way under the store lock and deleted after it:
// while its tree is being deleted (the deletion here is held at its first entry, as for a
// writer with a low fifo), another connection's upload is counted and its bytes written,
// and the counters answer.
TEST_F(StoreTest, RemoveDeletesTheTreeWithoutHoldingTheStore) {
  makeSessionDir(sessionDir("bob-big"), "sizeInKBytes=40\n");
  for (int i = 0; i < 50; ++i) {
    std::filesystem::create_directories(sessionDir("bob-big") + "/d" + std::to_string(i));
    writeFile(sessionDir("bob-big") + "/d" + std::to_string(i) + "/f", "data");
  }
  open();
  auto session = openSession("work");
  const std::string file = sessionDir("alice-work") + "/f";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);

  const std::thread::id remover = std::this_thread::get_id();
  ConcurrentCall upload;
  int looks = 0;
  bool uploadDone = false;
  bool treeThereDuringUpload = false;
  int sizeSeen = -1;
  store->setWritingCheck(
      [&] {
        if (std::this_thread::get_id() != remover || looks++ > 0) return false;
        treeThereDuringUpload = std::filesystem::exists(
            spool() + "/" + Store::kRemovingPrefix + "1-bob-big/d49/f");
        uploadDone = upload.completes([&] {
          store->write("abc", 3, fd);
          sizeSeen = store->sizeInKBytes();
        });
        return false;
      },
      std::chrono::milliseconds(1));

  store->remove("bob-big");
  upload.join();
  ::close(fd);
  EXPECT_TRUE(uploadDone) << "the upload waited for the deletion";
  EXPECT_TRUE(treeThereDuringUpload);
  EXPECT_EQ(sizeSeen, 1);
  EXPECT_EQ(std::filesystem::file_size(file), 3u);
  EXPECT_THAT(treeOf(spool()),
              UnorderedElementsAre("alice-work", "alice-work/Kilnhost.info", "alice-work/f"));
  EXPECT_EQ(store->sessionsTotal(), 1);
  EXPECT_THAT(log.text(), HasSubstr("remove(" + sessionDir("bob-big") + ")"));
}

// The eviction that makes room for a write deletes after the lock too: while the oldest
// session's tree goes, the counters answer and another session can be opened.
TEST_F(StoreTest, EvictionDeletesTheTreeWithoutHoldingTheStore) {
  configure("maxMBytesInSpoolDir=100");
  makeSessionDir(sessionDir("bob-a"), "sizeInKBytes=102400\n", 1000);
  makeSessionDir(sessionDir("bob-b"), "sizeInKBytes=1\n", 2000);
  open();
  auto session = openSession("work");
  int fd = ::open((sessionDir("alice-work") + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);

  const std::thread::id writer = std::this_thread::get_id();
  ConcurrentCall other;
  int looks = 0;
  bool otherDone = false;
  int activeSeen = -1;
  store->setWritingCheck(
      [&] {
        // The first look is the write's own, before it reserves; the next ones come from
        // the deletion.
        if (std::this_thread::get_id() != writer || looks++ != 1) return false;
        otherDone = other.completes([&] {
          auto second = openSession("more", false, 2);
          activeSeen = store->activeCount();
        });
        return false;
      },
      std::chrono::milliseconds(1));

  store->write("x", 1, fd);
  other.join();
  ::close(fd);
  EXPECT_TRUE(otherDone) << "opening a session waited for the eviction";
  EXPECT_EQ(activeSeen, 2);
  EXPECT_FALSE(exists(sessionDir("bob-a")));
  EXPECT_TRUE(exists(sessionDir("bob-b")));
  EXPECT_EQ(store->sizeInKBytes(), 1 + 1 + 0);
}

// What an interrupted run left of a deletion is deleted at the next start and not counted;
// no scan takes it for a session.
TEST_F(StoreTest, StartUpDeletesWhatAnUnfinishedRemovalLeft) {
  const std::string left = spool() + "/" + Store::kRemovingPrefix + "3-bob-old";
  makeSessionDir(left, "sizeInKBytes=40\n");
  makeSessionDir(sessionDir("bob-kept"), "sizeInKBytes=2\n");
  open();
  EXPECT_FALSE(exists(left));
  EXPECT_EQ(store->sizeInKBytes(), 2);
  EXPECT_EQ(store->sessionsTotal(), 1);
}

TEST_F(StoreTest, ListsOnlyTheUsersSessionsUpToTheLimit) {
  for (const char* id : {"alice-a", "alice-b", "alicex-c", "bob-d", "a_b-e", "%a%2Db-f"}) {
    std::filesystem::create_directories(sessionDir(id));  // no info file needed
  }
  open();
  std::vector<String> names;
  EXPECT_EQ(store->listSessions("alice", names, 100), 2);
  std::vector<std::string> plain;
  for (const String& n : names) plain.push_back(n.str());
  EXPECT_THAT(plain, UnorderedElementsAre("a", "b"));

  // "a-b" and "a_b" are different users with different prefixes.
  names.clear();
  EXPECT_EQ(store->listSessions("a_b", names, 100), 1);
  EXPECT_EQ(names.at(0).str(), "e");
  names.clear();
  EXPECT_EQ(store->listSessions("a-b", names, 100), 1);
  EXPECT_EQ(names.at(0).str(), "f");

  names.clear();
  EXPECT_EQ(store->listSessions("alice", names, 1), 1);
}

TEST_F(StoreTest, SessionInfoIsReadFromTheInfoFile) {
  makeSessionDir(sessionDir("alice-work"), "sizeInKBytes=12\nfiles=5\ntracks=2\n");
  open();
  int files = -1, tracks = -1, size = -1;
  store->getSessionInfo("alice", "work", files, tracks, size);
  EXPECT_EQ(files, 5);
  EXPECT_EQ(tracks, 2);
  EXPECT_EQ(size, 12);
  store->getSessionInfo("alice", "none", files, tracks, size);
  EXPECT_EQ(files, 0);
  EXPECT_EQ(tracks, 0);
  EXPECT_EQ(size, 0);
  EXPECT_THAT(log.text(), HasSubstr("dir = " + sessionDir("alice-none")));
}
