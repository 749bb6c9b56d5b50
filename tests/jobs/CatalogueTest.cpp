// The disc catalogue in a SQLite file: what is added comes back to its own account only,
// newest first, through the filters, the file search and the manifest; input that looks like
// SQL stays data. The hashes and the volume label of what is written.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/Exception.h"
#include "jobs/Catalogue.h"
#include "jobs/DiscHashes.h"
#include "jobs/ImageRelay.h"
#include "support/CommandOutput.h"
#include "support/TempDir.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Each entry gets the same `created` stamp and file metadata, so lookups can tell discs apart only
// by account, volume, time and path. Later tests assert these fixed values: size 3, mtime
// 1700000000 and the stamp itself.
CatalogueEntry disc(const std::string& account, const std::string& when, const std::string& volume,
                    std::vector<std::string> paths = {}) {
  CatalogueEntry e;
  e.disc.writtenAt = when;
  e.disc.server = "host";
  e.disc.writer = "0,0,0";
  e.disc.account = account;
  e.disc.kind = "data";
  e.disc.medium = "CD-R";
  e.disc.volume = volume;
  e.disc.created = "2027010414053000+4";
  e.disc.bytes = 4096;
  e.disc.result = "ok";
  e.disc.verified = "unverified";
  for (const std::string& p : paths) {
    e.files.push_back(CatalogueFile{p, 3, 1700000000, std::string(64, 'a')});
  }
  return e;
}

// Keeps the order of the listing, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> volumes(const std::vector<CatalogueDisc>& discs) {
  std::vector<std::string> out;
  for (const CatalogueDisc& d : discs) out.push_back(d.volume);
  return out;
}

class CatalogueTest : public ::testing::Test {
 protected:
  // The discs go in out of date order (March 2026, January 2027, December 2026), so newest first
  // has to come from `writtenAt`, not from the order of insertion. Bob's disc is the newest of the
  // four and shares the path raw/run-17.csv with one of alice's, so a lookup that ignored the
  // account would show it.
  void SetUp() override {
    catalogue = Catalogue::open(dir / "catalogue.sqlite");
    catalogue->addDisc(disc("alice", "2026-03-14T10:00:00Z", "LAB-0314",
                            {"raw/run-17.csv", "raw/run-18.csv", "notes.txt"}));
    catalogue->addDisc(disc("alice", "2027-01-04T09:00:00Z", "LAB-0104", {"2026-03/a.csv"}));
    catalogue->addDisc(disc("alice", "2026-12-31T23:59:59Z", "YEAR-END", {"summary.csv"}));
    catalogue->addDisc(disc("bob", "2027-01-05T00:00:00Z", "BOB-1", {"raw/run-17.csv"}));
  }
  // Declared before `catalogue` because members are destroyed in reverse order: the database is
  // closed before its directory goes.
  TempDir dir;
  std::unique_ptr<Catalogue> catalogue;
};

TEST_F(CatalogueTest, ListIsTheAccountsOwnNewestFirstThroughEachFilter) {
  // Two filters match something that only bob has: 2027-01-05 is the day of his disc and BOB-1 its
  // volume. Both must come back empty for alice.
  const struct {
    std::string filter;
    std::vector<std::string> volumes;
  } cases[] = {
      {"", {"LAB-0104", "YEAR-END", "LAB-0314"}},
      {"2026", {"YEAR-END", "LAB-0314"}},
      {"2026-03", {"LAB-0314"}},
      {"2027-01-04", {"LAB-0104"}},
      {"2027-01-05", {}},
      {"LAB-*", {"LAB-0104", "LAB-0314"}},
      {"*END", {"YEAR-END"}},
      {"BOB-1", {}},
      // Neither a date nor a matching pattern.
      {"2026-3", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(volumes(catalogue->listDiscs("alice", c.filter)), c.volumes) << c.filter;
  }
  // Index 2 is the oldest disc, LAB-0314, which SetUp() gave three files; in a listing `files` is
  // their number.
  std::vector<CatalogueDisc> all = catalogue->listDiscs("alice", "");
  EXPECT_EQ(all[2].files, 3);
  EXPECT_EQ(all[2].account, "alice");
  EXPECT_EQ(all[2].created, "2027010414053000+4");
}

TEST_F(CatalogueTest, AnotherAccountAndAnonymousSeeNothingOfIt) {
  EXPECT_THAT(volumes(catalogue->listDiscs("bob", "")), ElementsAre("BOB-1"));
  EXPECT_THAT(catalogue->listDiscs("carol", ""), IsEmpty());
  EXPECT_THAT(catalogue->listDiscs("", ""), IsEmpty());
  // Discs written anonymously are kept, and shown to no one.
  catalogue->addDisc(disc("", "2027-01-06T00:00:00Z", "ANON", {"x"}));
  // The stored account and the one asked for are both empty here, so comparing them would find a
  // match. The listing, the file search and the disc lookup must each turn the empty account away.
  EXPECT_THAT(catalogue->listDiscs("", ""), IsEmpty());
  EXPECT_THAT(catalogue->findFiles("", "*"), IsEmpty());
  EXPECT_THAT(catalogue->findDisc("", "ANON", "2027010414053000+4"), IsEmpty());
  // An id that exists but belongs to bob: alice gets an empty optional for it, as she would for an
  // id nobody has.
  const int64_t bobs = catalogue->listDiscs("bob", "")[0].id;
  EXPECT_FALSE(catalogue->manifest("alice", bobs));
  EXPECT_TRUE(catalogue->manifest("bob", bobs));
  // Volume and creation stamp are exactly those of bob's disc; the account alone makes the lookup
  // fail.
  EXPECT_THAT(catalogue->findDisc("alice", "BOB-1", "2027010414053000+4"), IsEmpty());
}

TEST_F(CatalogueTest, FindFilesMatchesWholePathsAndLastComponents) {
  const struct {
    std::string pattern;
    std::vector<std::string> found;  // volume:path, newest disc first
  } cases[] = {
      {"*.csv",
       {"LAB-0104:2026-03/a.csv", "YEAR-END:summary.csv", "LAB-0314:raw/run-17.csv",
        "LAB-0314:raw/run-18.csv"}},
      {"run-17.csv", {"LAB-0314:raw/run-17.csv"}},
      {"2026-03/*", {"LAB-0104:2026-03/a.csv"}},
      // "*" crosses "/".
      {"r*8.csv", {"LAB-0314:raw/run-18.csv"}},
      // With a "/" the whole path must match.
      {"run/*", {}},
      {"notes.txt", {"LAB-0314:notes.txt"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> found;
    for (const CatalogueMatch& m : catalogue->findFiles("alice", c.pattern)) {
      // Flattens the matches to volume:path, so one comparison covers the order of the discs and
      // the order of files within a disc.
      for (const CatalogueFile& f : m.files) found.push_back(m.disc.volume + ":" + f.path);
    }
    EXPECT_EQ(found, c.found) << c.pattern;
  }
}

TEST_F(CatalogueTest, FindFilesStopsAtTheMostLinesOverAllDiscs) {
  std::vector<std::string> paths;
  // Counting from 1000 gives each name four digits, so sorting the paths as text also sorts them
  // by number.
  for (int i = 0; i < 600; ++i) paths.push_back("many/f" + std::to_string(1000 + i) + ".dat");
  catalogue->addDisc(disc("alice", "2027-05-01T00:00:00Z", "OLDER", paths));
  catalogue->addDisc(disc("alice", "2027-05-02T00:00:00Z", "NEWER", paths));
  std::vector<CatalogueMatch> m = catalogue->findFiles("alice", "*.dat");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].disc.volume, "NEWER");
  EXPECT_EQ(m[0].files.size(), 600u);
  // The limit is shared, not per disc: NEWER uses up 600 lines and OLDER gets what remains. The
  // last path, f1399, is the 400th of its disc (1000 + 399), which puts the limit at 1000.
  EXPECT_EQ(m[1].files.size(), Catalogue::kMostLines - 600);
  EXPECT_EQ(m[1].files.back().path, "many/f1399.dat");
}

TEST_F(CatalogueTest, ManifestHoldsFilesSortedAndTracks) {
  CatalogueEntry audio = disc("alice", "2027-02-01T00:00:00Z", "");
  audio.disc.kind = "audio";
  audio.disc.created = "";
  // Given as track 2, then track 1; the manifest must return them by number.
  audio.tracks = {{2, 200, std::string(64, '2')}, {1, 100, std::string(64, '1')}};
  const int64_t id = catalogue->addDisc(audio);
  std::optional<CatalogueManifest> m = catalogue->manifest("alice", id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->disc.kind, "audio");
  EXPECT_EQ(m->disc.created, "");
  ASSERT_EQ(m->tracks.size(), 2u);
  EXPECT_EQ(m->tracks[0].number, 1);
  EXPECT_EQ(m->tracks[0].bytes, 100);

  const int64_t lab = catalogue->listDiscs("alice", "LAB-0314")[0].id;
  m = catalogue->manifest("alice", lab);
  ASSERT_TRUE(m);
  std::vector<std::string> paths;
  for (const CatalogueFile& f : m->files) paths.push_back(f.path);
  // SetUp() added notes.txt last, so its place at the front shows that the manifest sorts by path.
  EXPECT_THAT(paths, ElementsAre("notes.txt", "raw/run-17.csv", "raw/run-18.csv"));
  EXPECT_EQ(m->files[0].size, 3);
  EXPECT_EQ(m->files[0].mtime, 1700000000);
  EXPECT_FALSE(catalogue->manifest("alice", 9999));
}

TEST_F(CatalogueTest, InputThatLooksLikeSqlIsOnlyData) {
  // Pasted into a statement, the quote would end the string and the OR would hold for every row.
  // Bound as a value, it is an account name nobody has.
  const std::string hostile = "x' OR '1'='1";
  EXPECT_THAT(catalogue->listDiscs(hostile, ""), IsEmpty());
  EXPECT_THAT(catalogue->listDiscs("alice", "'; DROP TABLE discs; --"), IsEmpty());
  EXPECT_THAT(catalogue->findDisc("alice", hostile, hostile), IsEmpty());
  EXPECT_THAT(catalogue->findFiles(hostile, "*"), IsEmpty());
  // Stored as it is, and found as it is.
  catalogue->addDisc(
      disc("alice", "2027-03-01T00:00:00Z", "V'); DELETE FROM files; --", {"it's/\"q\".txt"}));
  // Alice's three discs from SetUp() plus the one just added, and bob's one as before: neither the
  // DROP in the filter nor the DELETE in the label was run.
  EXPECT_EQ(catalogue->listDiscs("alice", "").size(), 4u);
  EXPECT_EQ(catalogue->listDiscs("bob", "").size(), 1u);
  std::vector<CatalogueMatch> m = catalogue->findFiles("alice", "it's/*");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].disc.volume, "V'); DELETE FROM files; --");
  EXPECT_EQ(m[0].files.at(0).path, "it's/\"q\".txt");
}

TEST_F(CatalogueTest, ReopenedFileKeepsItsDiscsAndNumbersGoOn) {
  const int64_t before = catalogue->listDiscs("alice", "")[0].id;
  // The first object must be gone before the file is opened again, so that what follows is read
  // from disk and not from a connection still held.
  catalogue.reset();
  catalogue = Catalogue::open(dir / "catalogue.sqlite");
  EXPECT_EQ(catalogue->listDiscs("alice", "").size(), 3u);
  EXPECT_GT(catalogue->addDisc(disc("alice", "2027-04-01T00:00:00Z", "NEXT")), before);
  // WAL mode is recorded in the database file itself, so a separate sqlite3 process sees it too.
  EXPECT_EQ(commandOutput("sqlite3 '" + (dir / "catalogue.sqlite") + "' 'PRAGMA journal_mode'"),
            "wal\n");
}

TEST(CatalogueOpenTest, APlaceThatCannotHoldTheFileThrows) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  // A regular file stands where a directory is needed, so the path cannot be created whatever
  // rights the test runs with.
  EXPECT_THROW(Catalogue::open(dir / "file/catalogue.sqlite"), Exception);
  // Constructing the access object must not throw, as this line is outside the expectation; the
  // failure comes with get().
  CatalogueAccess access(dir / "file/catalogue.sqlite");
  EXPECT_THROW(access.get(), Exception);
}

// The hashes of what is written.

TEST(DiscHashesTest, TreeFilesWavSamplesAndTheVolumeLabel) {
  TempDir dir;
  std::filesystem::create_directories(dir / "tree/raw");
  std::filesystem::create_directories(dir / "defaults");
  std::ofstream(dir / "tree/raw/run.csv") << "1,2,3\n";
  std::ofstream(dir / "tree/top.txt") << "top";
  // The same name as in the tree but other content, so the hash tells which of the two was taken.
  std::ofstream(dir / "defaults/top.txt") << "default";
  std::ofstream(dir / "defaults/README") << "readme";
  std::filesystem::create_symlink(dir / "tree/top.txt", dir / "tree/link.txt");
  std::vector<CatalogueFile> files = discHashes::hashTree(dir / "tree", dir / "defaults");
  std::vector<std::string> paths;
  for (const CatalogueFile& f : files) paths.push_back(f.path);
  // Links followed as mkisofs follows them; the tree's file wins over a default's.
  EXPECT_THAT(paths, ElementsAre("README", "link.txt", "raw/run.csv", "top.txt"));
  EXPECT_EQ(files[2].size, 6);
  EXPECT_EQ(files[2].sha256,
            commandOutput("printf '1,2,3\\n' | sha256sum | cut -c1-64 | tr -d '\\n'"));
  // link.txt points to the tree's top.txt. Equal hashes show both that the link was followed and
  // that "top", not "default", was hashed.
  EXPECT_EQ(files[3].sha256, files[1].sha256);

  // A WAV file's samples are its data chunk, past any other chunk.
  std::string wav = "RIFF----WAVEfmt ";
  // The lengths are little-endian and contain zero bytes, so std::string needs the explicit count
  // of 4; otherwise it would stop at the first zero.
  wav += std::string("\x10\0\0\0", 4) + std::string(16, 'f');
  // A chunk of odd length is followed by a pad byte that its length does not count: 3 bytes are
  // declared, 4 must be skipped. Without that step the search for "data" would be off by one.
  wav += "LIST" + std::string("\x03\0\0\0", 4) + "abc" + std::string(1, '\0');
  wav += "data" + std::string("\x04\0\0\0", 4) + "PCM!";
  std::ofstream(dir / "t.wav", std::ios::binary) << wav;
  CatalogueTrack t = discHashes::audioTrack(1, dir / "t.wav");
  EXPECT_EQ(t.bytes, 4);
  EXPECT_EQ(t.sha256, commandOutput("printf 'PCM!' | sha256sum | cut -c1-64 | tr -d '\\n'"));

  // The volume label of an image xorriso made, against what isoinfo reads of it.
  const std::string iso = dir / "v.iso";
  ASSERT_EQ(std::system(("xorriso -as mkisofs -quiet -V MY-VOL -o '" + iso + "' '" +
                         (dir / "tree") + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  discHashes::VolumeLabel label = discHashes::volumeLabelOfFile(iso);
  EXPECT_EQ(label.volume, "MY-VOL");
  // The primary volume descriptor is in sector 16 of 2048 bytes, with the creation date at offset
  // 813, so dd starts at byte 33581. Its 16 digits are compared; the label adds two characters for
  // the time zone, which makes 18.
  const std::string created = commandOutput(
      "dd if='" + iso + "' bs=1 skip=" + std::to_string(16 * 2048 + 813) + " count=16 2>/dev/null");
  ASSERT_EQ(label.created.size(), 18u) << label.created;
  EXPECT_EQ(label.created.substr(0, 16), created);
  // The WAV file is 60 bytes long and ends far before sector 16; the result is an empty label, not
  // an exception.
  EXPECT_EQ(discHashes::volumeLabelOfFile(dir / "t.wav").volume, "");
}

TEST(DiscHashesTest, UnreadableFileNamesItself) {
  try {
    discHashes::hashTree("/nonexistent-tree", "");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_THAT(e.message.str(), ::testing::HasSubstr("cannot read /nonexistent-tree"));
  }
}

// The image on its way from mkisofs to cdrecord.

/// Writes `data` into `fd` and closes it; the errno of a failed write, else 0.
int writeAll(int fd, const std::string& data) {
  // A pipe may take only part of the data in one write, so the loop goes on from where the last
  // one ended.
  size_t done = 0;
  int error = 0;
  while (done < data.size()) {
    ssize_t put = ::write(fd, data.data() + done, data.size() - done);
    if (put < 0) {
      // Saved before the close below, which could change errno.
      error = errno;
      break;
    }
    done += static_cast<size_t>(put);
  }
  ::close(fd);
  return error;
}

TEST(ImageRelayTest, PassesTheImageAsItIsAndKeepsItsLabel) {
  TempDir dir;
  std::filesystem::create_directories(dir / "tree");
  std::ofstream(dir / "tree/f.bin") << std::string(300000, 'x');
  const std::string iso = dir / "v.iso";
  ASSERT_EQ(std::system(("xorriso -as mkisofs -quiet -V RELAYED -o '" + iso + "' '" +
                         (dir / "tree") + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  const std::string image = readFile(iso);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ImageRelay relay(fds[0]);
  const int output = relay.takeOutput();
  // The image is larger than a pipe usually holds, so writing it from the reading thread would
  // block for good. The loop below ends only once the relay closes its side of the output.
  std::thread mkisofs([&] { writeAll(fds[1], image); });
  std::string passed;
  char buffer[65536];
  for (ssize_t got; (got = ::read(output, buffer, sizeof buffer)) > 0;) passed.append(buffer, got);
  ::close(output);
  mkisofs.join();
  // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the binary image.
  EXPECT_TRUE(passed == image) << passed.size() << " of " << image.size();
  discHashes::VolumeLabel label = relay.finish();
  EXPECT_EQ(label.volume, "RELAYED");
  EXPECT_EQ(label.created, discHashes::volumeLabelOfFile(iso).created);
  EXPECT_FALSE(label.created.empty());
}

TEST(ImageRelayTest, AWriterThatStopsReadingEndsTheRelayAndMkisofsSeesItGone) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ImageRelay relay(fds[0]);
  const int output = relay.takeOutput();
  int mkisofsError = 0;
  // 16 MiB is far more than the pipes hold, so the thread is still writing when the output is
  // closed. With SIGPIPE ignored, its write then fails with EPIPE instead of killing the test.
  std::thread mkisofs([&] { mkisofsError = writeAll(fds[1], std::string(16 << 20, 'i')); });
  char buffer[4096];
  ASSERT_GT(::read(output, buffer, sizeof buffer), 0);
  // cdrecord fails and goes: the relay must neither hang nor keep mkisofs writing.
  ::close(output);
  // Called before the join: the thread can finish only after the relay has let go of its input.
  // `mkisofsError` is read after the join, when the thread no longer writes it.
  EXPECT_EQ(relay.finish().volume, "");
  mkisofs.join();
  EXPECT_EQ(mkisofsError, EPIPE);
}

TEST(ImageRelayTest, StoppedWhileNothingComes) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    // fds[1] stays open and silent, so the relay sees neither data nor an end of input. Its
    // destructor has to stop it without either, and without a call of finish().
    ImageRelay relay(fds[0]);
    ::close(relay.takeOutput());
  }
  // The relay closed its end as it went: the writer's side sees no reader.
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
