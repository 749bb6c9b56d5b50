// What a session's entries cost: every directory, file, link and track file takes room on
// the spool's file system whatever data it holds, so each counts towards the session's
// and the store's limits with at least one block of that file system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/Announced.h"
#include "StorageTestSupport.h"

using namespace storagetest;
using ::testing::ElementsAre;

class EntryRoomTest : public StoreFixture {
 protected:
  std::string track(const std::string& name) const {
    return sessionDir("alice-work") + "/" + name;
  }
  std::string infoText() const { return readText(sessionDir("alice-work") + "/Kilnhost.info"); }
};

// Each step names the entries it makes on disk; the session and the store count one block
// for each of them, plus the data in KB as before.
TEST_F(EntryRoomTest, EveryNewEntryCostsABlock) {
  open();
  writeFile(exportDir() + "/shared", "exported");
  auto s = openSession("work");
  const int unit = entryKB();
  const struct {
    const char* what;
    std::function<void()> step;
    int entries;
    int dataKB;
  } steps[] = {
      {"mkdir d (and the data track)", [&] { s->mkdir("d", 0755, 0); }, 2, 0},
      {"mkdir a/b/c", [&] { s->mkdir("a/b/c", 0755, 0); }, 3, 0},
      {"mkdir of what is there", [&] { s->mkdir("a/b", 0755, 0); }, 0, 0},
      {"empty file",
       [&] {
         MemoryInput in("");
         s->putFile("empty", Announced(in, 0), 0644, 0);
       },
       1, 0},
      {"file in new directories",
       [&] {
         MemoryInput in("0123456789");
         s->putFile("x/y/f", Announced(in, 10), 0644, 0);
       },
       3, 1},
      {"putFileStart alone", [&] { s->putFileStart("started"); }, 1, 0},
      {"link", [&] { s->linkFile(String(exportDir() + "/shared"), "l"); }, 1, 0},
      {"remove below a missing directory", [&] { s->remove("p/q"); }, 1, 0},
      {"empty image track",
       [&] {
         MemoryInput in("");
         s->newTrackFile("iso", false);
         s->storeTrackData(Announced(in, 0));
       },
       1, 0},
      {"data appended to that track",
       [&] {
         MemoryInput in("abc");
         s->storeTrackData(Announced(in, 3));
       },
       0, 1},
  };
  for (const auto& step : steps) {
    const int before = s->sizeInKBytes();
    const int storeBefore = store->sizeInKBytes();
    step.step();
    EXPECT_EQ(s->sizeInKBytes() - before, step.entries * unit + step.dataKB) << step.what;
    EXPECT_EQ(store->sizeInKBytes() - storeBefore, step.entries * unit + step.dataKB) << step.what;
  }
  EXPECT_TRUE(std::filesystem::is_directory(track("track001/a/b/c")));
  EXPECT_TRUE(exists(track("track002.iso")));
  // The info file records what was counted.
  int size = 0, files = 0, tracks = 0;
  ASSERT_TRUE(Session::readInfo(File(sessionDir("alice-work")), files, tracks, size));
  EXPECT_EQ(size, s->sizeInKBytes());
}

// Directories and empty files alone fill a session up: the one that would pass the limit
// is refused with "session to big" and not made.
TEST_F(EntryRoomTest, EmptyEntriesRunIntoTheSessionLimit) {
  configure("maxMBytesPerSession=1");
  open();
  auto s = openSession("work");
  const int unit = entryKB();
  int made = 0;
  std::string error;
  for (int i = 0; i < 5000 && error.empty(); ++i) {
    error = errorOf([&] { s->mkdir(String("d" + std::to_string(i)), 0755, 0); });
    if (error.empty()) ++made;
  }
  EXPECT_EQ(error, "session to big");
  EXPECT_FALSE(exists(track("track001/d" + std::to_string(made))));
  EXPECT_LE(s->sizeInKBytes(), 1024);
  EXPECT_GT(s->sizeInKBytes() + unit, 1024);
  EXPECT_EQ(made, 1024 / unit - 1);  // the data track took the first block

  MemoryInput in("");
  EXPECT_EQ(errorOf([&] { s->putFile("empty", Announced(in, 0), 0644, 0); }), "session to big");
  EXPECT_FALSE(exists(track("track001/empty")));
  EXPECT_EQ(errorOf([&] { s->linkFile(String(exportDir()), "l"); }), "session to big");
  EXPECT_FALSE(isSymlink(track("track001/l")));
  EXPECT_EQ(store->sizeInKBytes(), s->sizeInKBytes());
  int size = 0, files = 0, tracks = 0;
  ASSERT_TRUE(Session::readInfo(File(sessionDir("alice-work")), files, tracks, size));
  EXPECT_EQ(size, s->sizeInKBytes());
}

// Entries make room in the spool as data does: the least recently used closed session goes
// once they pass the store's limit.
TEST_F(EntryRoomTest, EntriesMakeRoomInTheSpoolLikeData) {
  open();
  const int unit = entryKB();
  const int limit = store->maxSizeInKBytes();
  store.reset();
  makeSessionDir(sessionDir("bob-old"), "sizeInKBytes=" + std::to_string(limit - 2 * unit) + "\n",
                 1000);
  open();
  auto s = openSession("work");
  s->mkdir("a", 0755, 0);  // the data track and "a": the spool is exactly full
  EXPECT_TRUE(exists(sessionDir("bob-old")));
  EXPECT_EQ(store->sizeInKBytes(), limit);
  s->mkdir("b", 0755, 0);
  EXPECT_FALSE(exists(sessionDir("bob-old")));
  EXPECT_EQ(store->sizeInKBytes(), 3 * unit);
}

// An info file written before entries were counted holds only the data: it loads as it
// is, and what the session makes from then on is counted on top.
TEST_F(EntryRoomTest, AnInfoFileThatCountedNoEntriesStillLoads) {
  makeSessionDir(sessionDir("alice-work"), "sizeInKBytes=0\nfiles=2\ntracks=1\n");
  std::filesystem::create_directories(track("track001/d1/d2"));
  writeFile(track("track001/d1/empty"), "");
  writeFile(track("track001/other"), "");
  open();
  EXPECT_EQ(store->sessionsTotal(), 1);
  EXPECT_EQ(store->sizeInKBytes(), 0);
  auto s = openSession("work");
  EXPECT_EQ(s->files(), 2);
  EXPECT_EQ(s->tracks(), 1);
  EXPECT_EQ(s->sizeInKBytes(), 0);
  const int unit = entryKB();
  s->mkdir("n", 0755, 0);  // a new data track and "n"
  EXPECT_EQ(s->sizeInKBytes(), 2 * unit);
  EXPECT_EQ(store->sizeInKBytes(), 2 * unit);
  s.reset();
  EXPECT_EQ(infoText(), "sizeInKBytes=" + std::to_string(2 * unit) + "\nfiles=2\ntracks=2\n");
  EXPECT_THAT(treeOf(track("track002")), ElementsAre("n"));
}
