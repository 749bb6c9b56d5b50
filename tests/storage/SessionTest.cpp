// One session directory: track naming, the info file, uploads within the quota, keeping
// the client stream in step, links, and that nothing is written through a link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>

#include "StorageTestSupport.h"
#include "media/AudioToWAV.h"
#include "support/Announced.h"
#include "support/FileSizeLimit.h"
#include "support/Immutable.h"

using namespace storagetest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// A canonical 44-byte-header PCM WAV file with `seconds` of silence.
std::string wavFile(int rate, int channels, int bits, int seconds) {
  const uint32_t blockAlign = static_cast<uint32_t>(channels * bits / 8);
  const uint32_t dataSize = static_cast<uint32_t>(rate) * blockAlign * static_cast<uint32_t>(seconds);
  std::string h;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&](uint32_t v) {
    for (int i = 0; i < 2; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  h += "RIFF";
  u32(36 + dataSize);
  h += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(static_cast<uint32_t>(channels));
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate) * blockAlign);
  u16(blockAlign);
  u16(static_cast<uint32_t>(bits));
  h += "data";
  u32(dataSize);
  return h + std::string(dataSize, '\0');
}

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

}  // namespace

class SessionTest : public StoreFixture {
 protected:
  void SetUp() override { open(); }
  std::string track(const std::string& name) const { return sessionDir("alice-work") + "/" + name; }
  std::string infoText() const { return readText(sessionDir("alice-work") + "/Kilnhost.info"); }
  static std::string infoLines(int size, int files, int tracks) {
    return "sizeInKBytes=" + std::to_string(size) + "\nfiles=" + std::to_string(files) +
           "\ntracks=" + std::to_string(tracks) + "\n";
  }
};

TEST_F(SessionTest, FirstUploadMakesTrackOneWithTheDirectories) {
  auto s = openSession("work");
  MemoryInput in("hello world");
  s->putFile("a/b/c.txt", Announced(in, 11), 0644, 1000000);
  EXPECT_EQ(s->tracks(), 1);
  EXPECT_EQ(s->files(), 1);
  EXPECT_EQ(s->sizeInKBytes(), 1 + 4 * entryKB());  // the track, a, b and c.txt
  EXPECT_EQ(readText(track("track001/a/b/c.txt")), "hello world");
  struct stat st;
  ASSERT_EQ(::stat(track("track001/a/b/c.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_mtime, 1000000);
  ASSERT_EQ(::stat(track("track001/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SessionTest, TracksAreNumberedByKindAndNeverReused) {
  auto s = openSession("work");
  const struct {
    const char* kind;
    const char* name;
  } kinds[] = {{"dir", "track001"}, {"WAV", "track002.wav"}, {"image", "track003.iso"},
               {"iso", "track004.iso"}, {"mp3", "track005.wav"}, {"Ogg", "track006.wav"},
               {"data", "track007"}};
  for (const auto& k : kinds) {
    s->newTrackFile(k.kind, /*convert=*/false);
    EXPECT_EQ(s->currentTrack()->getPath().str(), track(k.name)) << k.kind;
  }
  EXPECT_EQ(s->tracks(), 7);
  EXPECT_EQ(s->currentTrackNo(), 7);
}

TEST_F(SessionTest, UploadAfterAnAudioTrackStartsANewDataTrack) {
  auto s = openSession("work");
  MemoryInput in("abcdefgh");
  s->putFile("one", Announced(in, 2), 0644, 0);
  s->newTrackFile("wav", false);
  s->storeTrackData(Announced(in, 3));  // raw data, as a continued track
  s->putFile("two", Announced(in, 3), 0644, 0);
  EXPECT_EQ(readText(track("track001/one")), "ab");
  EXPECT_EQ(readText(track("track002.wav")), "cde");
  EXPECT_EQ(readText(track("track003/two")), "fgh");
  EXPECT_EQ(in.consumed(), 8u);
}

TEST_F(SessionTest, ReopenedSessionContinuesTheNumbering) {
  {
    auto s = openSession("work");
    MemoryInput in("xyz");
    s->putFile("a", Announced(in, 1), 0644, 0);
    s->newTrackFile("iso", false);
    s->storeTrackData(Announced(in, 1));
    s->newTrackFile("wav", false);
    s->storeTrackData(Announced(in, 1));
  }
  EXPECT_EQ(infoText(), infoLines(3 + 4 * entryKB(), 1, 3));
  auto s = openSession("work");
  EXPECT_EQ(s->tracks(), 3);
  EXPECT_FALSE(s->currentTrack());
  MemoryInput in("b");
  s->putFile("b", Announced(in, 1), 0644, 0);
  EXPECT_EQ(readText(track("track004/b")), "b");
  EXPECT_EQ(readText(track("track001/a")), "x");
}

// A refused upload takes exactly the announced bytes from the stream, so the next command
// is read from where the client put it.
TEST_F(SessionTest, QuotaRefusalConsumesExactlyTheAnnouncedBytes) {
  configure("maxMBytesPerSession=1");
  open();
  const int entry = entryKB();
  auto s = openSession("work");
  std::string first(900 * 1024, 'a');
  MemoryInput in1(first);
  s->putFile("first", Announced(in1, static_cast<int64_t>(first.size())), 0644, 0);
  ASSERT_EQ(s->sizeInKBytes(), 900 + 2 * entry);  // with the track and the file

  std::string next(200 * 1024, 'b');
  MemoryInput in2(next + "NEXT COMMAND");
  EXPECT_EQ(errorOf([&] { s->putFile("second", Announced(in2, static_cast<int64_t>(next.size())), 0644, 0); }),
            "session to big");
  EXPECT_EQ(in2.rest(), "NEXT COMMAND");
  EXPECT_EQ(s->sizeInKBytes(), 900 + 3 * entry);  // the empty file is made
  EXPECT_EQ(std::filesystem::file_size(track("track001/second")), 0u);

  // A continuation is refused the same way, and so is a track.
  s->putFileStart("third");
  MemoryInput in3(next + "NEXT");
  EXPECT_EQ(errorOf([&] { s->putFileContinue(Announced(in3, static_cast<int64_t>(next.size()))); }),
            "session to big");
  EXPECT_EQ(in3.rest(), "NEXT");
  s->newTrackFile("iso", false);
  MemoryInput in4(next + "NEXT");
  EXPECT_EQ(errorOf([&] { s->storeTrackData(Announced(in4, static_cast<int64_t>(next.size()))); }),
            "session to big");
  EXPECT_EQ(in4.rest(), "NEXT");

  // A size whose KB count does not fit 32 bits (2^32 + 1 KB) is refused before anything is
  // read, not let through by a wrapped count; the drop then runs to the end of the stream.
  MemoryInput in6("DATA");
  EXPECT_EQ(errorOf([&] { s->putFile("huge", Announced(in6, (int64_t{1} << 42) + 1), 0644, 0); }),
            "session to big");
  EXPECT_EQ(in6.rest(), "");
  EXPECT_EQ(s->sizeInKBytes(), 900 + 7 * entry);  // "huge" is made in a new data track

  // What still fits is taken, up to the limit exactly.
  const int fits = 1024 - 900 - 8 * entry;
  MemoryInput in5(std::string(static_cast<size_t>(fits) * 1024, 'c'));
  s->putFile("fits", Announced(in5, int64_t{fits} * 1024), 0644, 0);
  EXPECT_EQ(s->sizeInKBytes(), 1024);
}

TEST_F(SessionTest, StreamEndingEarlyFailsAndKeepsWhatArrived) {
  auto s = openSession("work");
  s->putFileStart("part");
  MemoryInput in(std::string(40, 'p'), 16);
  EXPECT_EQ(errorOf([&] { s->putFileContinue(Announced(in, 100)); }), "unexpected end of inStream");
  s->putFileEnd(0600, 0);
  EXPECT_EQ(std::filesystem::file_size(track("track001/part")), 40u);
  // Three reads of at most 16 bytes, each a whole KB, and the track and the file.
  EXPECT_EQ(s->sizeInKBytes(), 3 + 2 * entryKB());
}

TEST_F(SessionTest, ContinueWithoutAnOpenFileDropsTheData) {
  auto s = openSession("work");
  MemoryInput in("0123456789rest");
  EXPECT_EQ(errorOf([&] { s->putFileContinue(Announced(in, 10)); }), "no open file");
  EXPECT_EQ(in.rest(), "rest");
  s->putFileStart("f");
  s->putFileEnd(0644, 0);
  MemoryInput in2("0123456789rest");
  EXPECT_EQ(errorOf([&] { s->putFileContinue(Announced(in2, 10)); }), "no open file");  // closed again
  EXPECT_EQ(in2.rest(), "rest");
}

TEST_F(SessionTest, PutFileStartReplacesWhateverIsThere) {
  auto s = openSession("work");
  s->mkdir("x/deep/er", 0755, 5000);
  MemoryInput in("new");
  s->putFile("x", Announced(in, 3), 0600, 0);
  EXPECT_EQ(readText(track("track001/x")), "new");
  EXPECT_EQ(s->files(), 1);
  struct stat st;
  ASSERT_EQ(::stat(track("track001").c_str(), &st), 0);
}

TEST_F(SessionTest, MkdirAndRemove) {
  auto s = openSession("work");
  s->mkdir("d/e", 0755, 123456);
  struct stat st;
  ASSERT_EQ(::stat(track("track001/d/e").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mtime, 123456);
  EXPECT_EQ(st.st_mode & 07777, 0700u);  // the mode is not applied
  MemoryInput in("abc");
  s->putFile("d/e/f", Announced(in, 3), 0644, 0);
  s->remove("d");
  EXPECT_FALSE(exists(track("track001/d")));
  s->remove("not/there");  // makes the parents, deletes nothing
  EXPECT_TRUE(std::filesystem::is_directory(track("track001/not")));
}

TEST_F(SessionTest, InfoFileParsing) {
  const struct {
    const char* text;
    int size, files, tracks;
  } cases[] = {
      {"", 0, 0, 0},
      {"sizeInKBytes=5\nfiles=6\ntracks=7\n", 5, 6, 7},
      {"  FILES = 9 \t\n\tTracks\t4\nsizeinkbytes==2", 2, 9, 4},
      {"# files=100\nother=3\nfiles=1\n", 0, 1, 0},
      {"files=12abc\ntracks=x\n", 0, 12, 0},
  };
  for (const auto& c : cases) {
    std::string d = dir / "info";
    std::filesystem::create_directories(d);
    writeFile(d + "/Kilnhost.info", c.text);
    int size = 0, files = 0, tracks = 0;
    ASSERT_TRUE(Session::readInfo(File(d), files, tracks, size)) << c.text;
    EXPECT_EQ(size, c.size) << c.text;
    EXPECT_EQ(files, c.files) << c.text;
    EXPECT_EQ(tracks, c.tracks) << c.text;
    EXPECT_EQ(Session::readInfoSize(File(d)), c.size) << c.text;
  }
  EXPECT_FALSE(Session::hasInfo(File(dir / "nothing")));
  EXPECT_EQ(Session::readInfoSize(File(dir / "nothing")), -1);
}

// The counters reach the disk when the operation that changed them ends, not only when the
// session is closed, and the file is replaced whole.
TEST_F(SessionTest, InfoFileFollowsEveryChange) {
  auto s = openSession("work");
  std::string infoPath = sessionDir("alice-work") + "/Kilnhost.info";
  // A second name for the file as it was: a rewrite in place would change it too, a
  // replacement by rename leaves it alone.
  std::string held = dir / "held-info";
  ASSERT_EQ(::link(infoPath.c_str(), held.c_str()), 0);

  const int entry = entryKB();
  s->putFileStart("f");
  // The file and the track are counted before data arrives.
  EXPECT_EQ(infoText(), infoLines(2 * entry, 1, 1));
  MemoryInput in(std::string(2048, 'x'));
  s->putFileContinue(Announced(in, 2048));
  EXPECT_EQ(infoText(), infoLines(2 + 2 * entry, 1, 1));
  s->newTrackFile("iso", false);
  EXPECT_EQ(infoText(), infoLines(2 + 2 * entry, 1, 2));
  s->mkdir("dir", 0755, 0);
  EXPECT_EQ(infoText(), infoLines(2 + 4 * entry, 1, 3));

  EXPECT_EQ(readText(held), "");  // the empty file of the new session, untouched
  EXPECT_FALSE(exists(infoPath + ".new"));
  EXPECT_THAT(treeOf(sessionDir("alice-work")),
              ElementsAre("Kilnhost.info", "track001", "track001/f", "track003", "track003/dir"));
}

// The info file that cannot be replaced leaves the counters of a kill behind what the disk
// holds: each failed rewrite is logged with the file and the reason, the operation itself
// stands, and the next one that ends writes the counters once the file can be written again.
TEST_F(SessionTest, InfoFileThatCannotBeWrittenIsLoggedAndWrittenByTheNextChange) {
  auto s = openSession("work");
  const std::string infoPath = sessionDir("alice-work") + "/Kilnhost.info";
  // The replacement is written under this name first: a directory there stops it.
  ASSERT_EQ(::mkdir((infoPath + ".new").c_str(), 0700), 0);
  s->mkdir("dir", 0755, 0);
  EXPECT_TRUE(std::filesystem::is_directory(track("track001/dir")));
  EXPECT_EQ(infoText(), "");
  EXPECT_THAT(log.text(), HasSubstr("cannot write the info file " + infoPath +
                                    ".new: " + std::strerror(EISDIR)));

  ASSERT_EQ(::rmdir((infoPath + ".new").c_str()), 0);
  s->mkdir("other", 0755, 0);
  EXPECT_EQ(infoText(), infoLines(3 * entryKB(), 0, 1));
}

// During a long upload the info file is ahead of the data on disk, never behind it: a kill
// in the middle leaves counters that cover what the disk holds.
TEST_F(SessionTest, InfoFileCoversTheDataOfAnUploadInProgress) {
  auto s = openSession("work");
  const int64_t total = 5 * 1024 * 1024;
  MemoryInput in(std::string(static_cast<size_t>(total), 'u'), 16384);
  std::string file = track("track001/big");
  int checks = 0;
  in.onRead = [&](size_t) {
    if (!exists(file)) return;
    int files = 0, tracks = 0, size = 0;
    ASSERT_TRUE(Session::readInfo(File(sessionDir("alice-work")), files, tracks, size));
    uintmax_t onDisk = std::filesystem::file_size(file);
    EXPECT_GE(int64_t{size} * 1024, static_cast<int64_t>(onDisk));
    EXPECT_LE(int64_t{size} * 1024, static_cast<int64_t>(onDisk) + 2 * 1024 * 1024);
    EXPECT_EQ(files, 1);
    ++checks;
  };
  s->putFile("big", Announced(in, total), 0644, 0);
  EXPECT_GT(checks, 300);
  EXPECT_EQ(infoText(), infoLines(5 * 1024 + 2 * entryKB(), 1, 1));
}

// A directory the client asked for is there with its time, or the command fails with the
// reason: a directory that cannot be made, or a name below a file.
TEST_F(SessionTest, MkdirThatCannotMakeOrDateTheDirectoryFails) {
  auto s = openSession("work");
  MemoryInput in("data");
  s->putFile("f", Announced(in, 4), 0644, 0);
  EXPECT_EQ(errorOf([&] { s->mkdir("f/sub", 0755, 1000000); }),
            std::string("cannot set the time of f/sub: ") + std::strerror(ENOTDIR));

  if (::geteuid() != 0) GTEST_SKIP() << "making a directory immutable needs root";
  Immutable immutable(track("track001"));
  if (!immutable.set) GTEST_SKIP() << "the spool's filesystem has no immutable flag";
  EXPECT_EQ(errorOf([&] { s->mkdir("new", 0755, 1000000); }),
            std::string("cannot make the directory new: ") + std::strerror(EPERM));
  immutable.clear();
  s->mkdir("new", 0755, 1000000);
  struct stat st;
  ASSERT_EQ(::stat(track("track001/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000);
}

// Nothing is created, written or deleted through a link that linkFile placed, and a name
// that leads through one is refused; the stream stays in step.
TEST_F(SessionTest, NamesThroughALinkAreRefused) {
  std::string outside = exportDir() + "/shared";
  std::filesystem::create_directories(outside + "/y");
  writeFile(outside + "/y/keep", "k");
  const auto outsideBefore = treeOf(outside);
  auto s = openSession("work");
  s->linkFile(String(outside), "x");
  EXPECT_EQ(s->linkCount(), 1);
  ASSERT_TRUE(isSymlink(track("track001/x")));

  const struct {
    const char* what;
    std::function<void(Session&)> op;
  } cases[] = {
      {"putFileStart x/y", [](Session& t) { t.putFileStart("x/y"); }},
      {"putFileStart x/new", [](Session& t) { t.putFileStart("x/new"); }},
      {"putFileStart /x/y", [](Session& t) { t.putFileStart("/x/y"); }},
      {"putFileStart //x//y/keep", [](Session& t) { t.putFileStart("//x//y/keep"); }},
      {"mkdir x/z", [](Session& t) { t.mkdir("x/z", 0755, 0); }},
      {"remove x/y", [](Session& t) { t.remove("x/y"); }},
      {"remove x", [](Session& t) { t.remove("x"); }},
      {"linkFile x/w", [](Session& t) { t.linkFile("/etc", "x/w"); }},
      {"putFile x/y/keep", [](Session& t) {
         MemoryInput in("0123456789next");
         try {
           t.putFile("x/y/keep", Announced(in, 10), 0644, 0);
         } catch (...) {
           EXPECT_EQ(in.rest(), "next");
           throw;
         }
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] { c.op(*s); }), "file name contains link") << c.what;
  }
  EXPECT_EQ(treeOf(outside), outsideBefore);
  EXPECT_EQ(readText(outside + "/y/keep"), "k");
  EXPECT_EQ(s->files(), 0);
}

// After a reopen the session starts a new data track: the link stays in the old one, and
// the same names are real directories of the new track.
TEST_F(SessionTest, LinkIsNotFollowedAfterReopening) {
  std::string outside = exportDir() + "/shared";
  std::filesystem::create_directories(outside);
  {
    auto s = openSession("work");
    s->linkFile(String(outside), "x");
  }
  auto s = openSession("work");
  EXPECT_EQ(s->linkCount(), 0);
  MemoryInput in("data");
  s->putFile("x/y", Announced(in, 4), 0644, 0);
  s->mkdir("x/z", 0755, 0);
  s->remove("x/y");
  EXPECT_THAT(treeOf(outside), IsEmpty());
  EXPECT_TRUE(isSymlink(track("track001/x")));
  EXPECT_TRUE(std::filesystem::is_directory(track("track002/x/z")));
}

TEST_F(SessionTest, AbsoluteNamesStayInsideTheTrack) {
  auto s = openSession("work");
  MemoryInput in("abc");
  s->putFile("/tmp/kiln-session-escape", Announced(in, 3), 0644, 0);
  EXPECT_EQ(readText(track("track001/tmp/kiln-session-escape")), "abc");
  EXPECT_FALSE(exists("/tmp/kiln-session-escape"));
}

// A directory linked as a track of another kind is a link; the next upload starts a new
// data track, and no data is ever appended through a linked track.
TEST_F(SessionTest, LinkedTrackIsNeverWrittenThrough) {
  std::string outside = exportDir() + "/tree";
  std::filesystem::create_directories(outside);
  writeFile(exportDir() + "/image.iso", "ISO");
  auto s = openSession("work");
  s->linkTrack(String(outside), "data");
  EXPECT_TRUE(isSymlink(track("track001")));
  MemoryInput in("0123456789next");
  EXPECT_EQ(errorOf([&] { s->storeTrackData(Announced(in, 10)); }), "cannot store track");
  EXPECT_EQ(in.rest(), "next");

  MemoryInput file("abc");
  s->putFile("f", Announced(file, 3), 0644, 0);
  s->mkdir("m", 0755, 0);
  s->linkFile("/etc", "l");
  EXPECT_EQ(readText(track("track002/f")), "abc");
  EXPECT_TRUE(isSymlink(track("track002/l")));

  s->linkTrack(String(exportDir() + "/image.iso"), "image");
  EXPECT_TRUE(isSymlink(track("track003.iso")));
  MemoryInput more("zz");
  EXPECT_EQ(errorOf([&] { s->storeTrackData(Announced(more, 2)); }), "cannot store track");
  EXPECT_EQ(readText(exportDir() + "/image.iso"), "ISO");
  EXPECT_THAT(treeOf(outside), IsEmpty());
}

// A decoder that reads the whole upload and then exits with an error leaves no samples; the
// session says so when the track is closed instead of keeping a silent track unremarked.
TEST_F(SessionTest, ADecoderThatFailsAtTheEndIsReportedWhenTheTrackCloses) {
  const std::string decoder = dir / "failing-decoder";
  writeFile(decoder, "#!/bin/sh\ncat >/dev/null\nexit 1\n");
  ASSERT_EQ(::chmod(decoder.c_str(), 0755), 0);
  configure("mpg123Path=" + decoder);
  open();
  auto s = openSession("work");
  s->newTrackFile("mp3");
  MemoryInput in(std::string(5000, 'x') + "NEXT");
  s->storeTrackData(Announced(in, 5000));
  EXPECT_EQ(in.rest(), "NEXT");

  // Starting the next track closes this one: the failure comes, and no track is started.
  EXPECT_EQ(errorOf([&] { s->newTrackFile("iso", false); }), "unexpected end of converter");
  EXPECT_EQ(s->tracks(), 1);
  // The failed track is closed all the same, a header over no samples.
  std::string out = readText(track("track001.wav"));
  ASSERT_EQ(out.size(), 44u);
  EXPECT_EQ(le32(out, 40), 0u);
  s->newTrackFile("iso", false);
  EXPECT_EQ(s->tracks(), 2);
}

// The header is what makes a converted track a WAV file: one that cannot be written fails
// the close of the track with the reason, as a decoder's failure does.
TEST_F(SessionTest, AWAVHeaderThatCannotBeWrittenFailsTheCloseOfTheTrack) {
  const std::string decoder = dir / "silent-decoder";
  writeFile(decoder, "#!/bin/sh\ncat >/dev/null\n");
  ASSERT_EQ(::chmod(decoder.c_str(), 0755), 0);
  configure("mpg123Path=" + decoder);
  open();
  auto s = openSession("work");
  s->newTrackFile("mp3");
  MemoryInput in(std::string(5000, 'x'));
  s->storeTrackData(Announced(in, 5000));
  {
    FileSizeLimit limit(0);
    EXPECT_EQ(errorOf([&] { s->newTrackFile("iso", false); }),
              std::string("cannot write the WAV header of track001.wav: ") + std::strerror(EFBIG));
  }
  EXPECT_EQ(s->tracks(), 1);
  s->newTrackFile("iso", false);
  EXPECT_EQ(s->tracks(), 2);
}

TEST_F(SessionTest, CDQualityWAVIsLinkedOtherWAVIsConverted) {
  writeFile(exportDir() + "/cd.wav", wavFile(44100, 2, 16, 1));
  writeFile(exportDir() + "/low.wav", wavFile(22050, 1, 16, 1));
  auto s = openSession("work");
  s->linkTrack(String(exportDir() + "/cd.wav"), "wav");
  EXPECT_TRUE(isSymlink(track("track001.wav")));
  EXPECT_EQ(s->sizeInKBytes(), entryKB());  // the link only

  s->linkTrack(String(exportDir() + "/low.wav"), "WAV");
  s->closeAudioTrack();
  ASSERT_FALSE(isSymlink(track("track002.wav")));
  std::string out = readText(track("track002.wav"));
  ASSERT_EQ(out.size(), 44u + 176400u);
  EXPECT_EQ(out.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(out, 4), 176400u + 36u);
  EXPECT_EQ(le32(out, 24), 44100u);
  EXPECT_EQ(le32(out, 40), 176400u);
  WAVInfo info;
  AudioToWAV::readWAVHeader(info, track("track002.wav").c_str());
  EXPECT_TRUE(info.isCDQuality());
  EXPECT_EQ(readText(exportDir() + "/low.wav").size(), 44u + 44100u);  // the source stays

  EXPECT_EQ(errorOf([&] { s->linkTrack(String(exportDir() + "/none.mp3"), "mp3"); }),
            "Cannot open track " + exportDir() + "/none.mp3 on the server");
}

TEST_F(SessionTest, TrackWalkStopsAtTheFirstGap) {
  auto s = openSession("work");
  s->mkdir("a", 0755, 0);   // track001
  s->newTrackFile("iso", false);  // track002.iso, never written
  s->newTrackFile("wav", false);  // track003.wav
  MemoryInput in("w");
  s->storeTrackData(Announced(in, 1));

  auto first = s->firstTrack();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->getPath().str(), track("track001"));
  EXPECT_FALSE(s->nextTrack());
  EXPECT_EQ(s->currentTrackNo(), 1);  // the cursor stays

  // A linked track whose target is gone ends the walk as well.
  writeFile(exportDir() + "/gone.iso", "x");
  auto t = openSession("other");
  t->mkdir("a", 0755, 0);
  t->linkTrack(String(exportDir() + "/gone.iso"), "iso");
  std::filesystem::remove(exportDir() + "/gone.iso");
  ASSERT_TRUE(t->firstTrack());
  EXPECT_FALSE(t->nextTrack());
}

TEST_F(SessionTest, RemoveSessionsDeletesTheDirectoryOnClose) {
  configure("removeSessions=true");
  open();
  auto s = openSession("work");
  MemoryInput in("abc");
  s->putFile("f", Announced(in, 3), 0644, 0);
  ASSERT_TRUE(exists(sessionDir("alice-work")));
  s.reset();
  EXPECT_FALSE(exists(sessionDir("alice-work")));
  EXPECT_EQ(store->sessionsTotal(), 0);
  EXPECT_EQ(store->sizeInKBytes(), 0);
}

namespace {

// A name as a test message shows it, control bytes as \xNN.
std::string visible(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

// A control character in a name would reach mkisofs's messages, and from there the client
// and the status page, as a line of its own. Every operation that names something in the
// session refuses it before anything is made, and reads past an upload's data; names in
// UTF-8 pass as they are.
TEST_F(SessionTest, NamesWithControlCharactersAreRefused) {
  writeFile(exportDir() + "/shared", "exported");
  const String source(exportDir() + "/shared");
  auto s = openSession("work");
  const std::string refused[] = {"a\nb",     "line\r",  "tab\there", "esc\x1b[2J", "del\x7f",
                                 "dir\n/f",  "ok/\x1f", "\x01",      "x/\x08/y"};
  for (const std::string& name : refused) {
    const String n(name);
    MemoryInput in("data");
    const struct {
      const char* op;
      std::function<void()> call;
    } ops[] = {
        {"putFileStart", [&] { s->putFileStart(n); }},
        {"putFile", [&] { s->putFile(n, Announced(in, 4), 0644, 0); }},
        {"mkdir", [&] { s->mkdir(n, 0755, 0); }},
        {"remove", [&] { s->remove(n); }},
        {"linkFile", [&] { s->linkFile(source, n); }},
    };
    for (const auto& op : ops) {
      EXPECT_EQ(errorOf(op.call), "invalid file name") << op.op << " " << visible(name);
    }
    EXPECT_EQ(in.consumed(), 4u) << visible(name);
  }
  EXPECT_EQ(s->files(), 0);
  EXPECT_THAT(treeOf(sessionDir("alice-work")), ElementsAre("Kilnhost.info"));

  // Session names become directory names in the spool.
  ScriptedClient client(2);
  for (const char* name : {"new\nsession", "s\x7f", "\x1b]0;title\x07"}) {
    EXPECT_EQ(errorOf([&] { store->createSession(client, "alice", String(name), true); }),
              "invalid file name")
        << visible(name);
  }
  EXPECT_EQ(store->queue().count(), 1);  // only the open session's owner
  EXPECT_EQ(store->sessionsTotal(), 1);

  const std::string accented = "caf\xc3\xa9/na\xc3\xafve \xe2\x82\xac.txt";
  MemoryInput in("data");
  s->putFile(String(accented), Announced(in, 4), 0644, 0);
  s->mkdir(String("\xc3\xa9t\xc3\xa9"), 0755, 0);
  s->linkFile(source, String("\xe6\x97\xa5\xe6\x9c\xac"));
  EXPECT_EQ(readText(track("track001/" + accented)), "data");
  EXPECT_TRUE(std::filesystem::is_directory(track("track001/\xc3\xa9t\xc3\xa9")));
  EXPECT_TRUE(isSymlink(track("track001/\xe6\x97\xa5\xe6\x9c\xac")));
  s->remove(String("\xc3\xa9t\xc3\xa9"));
  EXPECT_FALSE(exists(track("track001/\xc3\xa9t\xc3\xa9")));
  auto other = store->createSession(client, "alice", String("r\xc3\xa9sum\xc3\xa9"), true);
  EXPECT_TRUE(exists(sessionDir("alice-r\xc3\xa9sum\xc3\xa9") + "/Kilnhost.info"));
}

// The final mode and time of an upload are part of what the client sent: when they cannot be
// set the end of the upload fails, naming the file and the reason, and the data stays.
TEST_F(SessionTest, UploadEndThatCannotSetModeAndTimeIsReportedAndKeepsTheData) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file immutable needs root";
  auto s = openSession("work");
  s->putFileStart("dir/kept.txt");
  MemoryInput in("kept data");
  s->putFileContinue(Announced(in, 9));
  const std::string path = track("track001/dir/kept.txt");
  Immutable immutable(path);
  if (!immutable.set) GTEST_SKIP() << "the spool's filesystem has no immutable flag";
  EXPECT_EQ(errorOf([&] { s->putFileEnd(0600, 1000000); }),
            std::string("cannot set the mode of dir/kept.txt: ") + std::strerror(EPERM));
  immutable.clear();
  EXPECT_EQ(readText(path), "kept data");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_mtime, 1000000);
  EXPECT_EQ(s->files(), 1);

  // The file is closed all the same: the next upload and the end of this one go on.
  s->putFileEnd(0644, 0);
  MemoryInput next("next");
  s->putFile("next.txt", Announced(next, 4), 0640, 2000000);
  ASSERT_EQ(::stat(track("track001/next.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 2000000);
  EXPECT_EQ(s->files(), 2);

  // An empty file fails the same way.
  s->putFileStart("whole.txt");
  Immutable whole(track("track001/whole.txt"));
  ASSERT_TRUE(whole.set);
  EXPECT_EQ(errorOf([&] { s->putFileEnd(0644, 0); }),
            std::string("cannot set the mode of whole.txt: ") + std::strerror(EPERM));
}
