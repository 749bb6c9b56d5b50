// burnSession through the daemon on the virtual drive; every written disc is read back from
// the output tray.
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/BurnDaemonSupport.h"

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::StartsWith;

namespace burntest {
namespace {

const std::string kReadme = "Read me first.\n";
const std::string kBig(300 * 1024 + 17, 'k');

class BurnTest : public BurnDaemonTest {};

TEST_F(BurnTest, DataSessionOnTheFlyLandsInTheOutputTray) {
  startBurnDaemon();
  auto client = sessionWith({{"docs/readme.txt", kReadme}, {"big.bin", kBig}});
  Reply r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << ::testing::PrintToString(r.lines)
                                               << daemon.output();
  std::vector<std::string> h = hints(r);
  EXPECT_THAT(h, IsSupersetOf({"writer reserved", "CD detected", "making image", "image ready",
                               "cdrecord started", "fixating"}));
  EXPECT_THAT(h, Contains(StartsWith("capacity 719698 719698 ")));
  EXPECT_THAT(h, Contains(StartsWith("Track 01: ")));
  // Protocol 2 and later ask for the tools' own lines too.
  EXPECT_THAT(r.lines, Contains("CDRECORD Fixating..."));
  EXPECT_THAT(r.lines, Contains(AllOf(StartsWith("MKISOFS "), HasSubstr(" extents written ("))));

  ASSERT_EQ(discs().size(), 1u);
  const std::string disc = discs()[0];
  EXPECT_THAT(isoList(disc), AllOf(HasSubstr("readme.txt"), HasSubstr("big.bin")));
  EXPECT_EQ(isoFile(disc, "/docs/readme.txt"), kReadme);
  EXPECT_TRUE(isoFile(disc, "/big.bin") == kBig);
  EXPECT_THAT(daemon.output(), HasSubstr("cdrecord success"));
  EXPECT_THAT(daemon.output(), Not(HasSubstr("cdrecord success (copy")));

  // The statistics of the job, field by field.
  std::vector<std::string> s = words(lastLine("sessions"));
  ASSERT_EQ(s.size(), 8u) << statistics("sessions");
  EXPECT_EQ(s[2], "alice");
  EXPECT_EQ(s[3], "00:00:00");
  EXPECT_THAT(s[4], StartsWith("00:0"));
  EXPECT_GT(std::stoll(s[5]), static_cast<long long>(kBig.size()));
  EXPECT_EQ(std::stoll(s[5]) % 2048, 0);
  EXPECT_EQ(s[6], "S");
  EXPECT_EQ(s[7], "OK");
  std::vector<std::string> c = words(lastLine("CDinfos"));
  ASSERT_EQ(c.size(), 10u) << statistics("CDinfos");
  EXPECT_EQ(c[1] + c[2] + c[3] + c[4], "-1-1unknownR");
  EXPECT_EQ(c[5], "359849");
  EXPECT_LT(std::stoi(c[7]), 359849);
  EXPECT_EQ(c[9], "OK");

  // The connection's line when it ends.
  client->command("quit");
  client.reset();
  ASSERT_TRUE(daemon.waitForOutput("Server::~Server terminated"));
  std::vector<std::string> connects = words(lastLine("connects"));
  ASSERT_EQ(connects.size(), 5u) << statistics("connects");
  EXPECT_EQ(connects[2], "alice");
  EXPECT_EQ(connects[4], std::to_string(kReadme.size() + kBig.size()));
}


TEST_F(BurnTest, ThroughTheImageFileWhichIsEmptiedAfterwards) {
  startBurnDaemon({"imageOnTheFly=false", "removeSessions=true"});
  auto client = sessionWith({{"docs/readme.txt", kReadme}, {"big.bin", kBig}});
  Reply r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << daemon.output();
  EXPECT_THAT(hints(r), Contains(StartsWith("KByte ")));
  ASSERT_EQ(discs().size(), 1u);
  EXPECT_EQ(isoFile(discs()[0], "/docs/readme.txt"), kReadme);
  EXPECT_TRUE(isoFile(discs()[0], "/big.bin") == kBig);
  std::string image = daemon.spoolDir() + "/cdimage0.iso";
  EXPECT_THAT(daemon.output(), HasSubstr("<" + image + ">"));  // "-o" and "-data" name it
  struct stat st;
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(BurnTest, ThreeCopiesGoThroughThreeReservations) {
  startBurnDaemon();
  auto client = sessionWith({{"readme.txt", kReadme}});
  EXPECT_TRUE(client->command("setCopies 3").ok);
  Reply r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << daemon.output();
  std::vector<std::string> h = hints(r);
  EXPECT_EQ(std::count(h.begin(), h.end(), "CD detected"), 3);
  ASSERT_EQ(discs().size(), 3u);
  for (const std::string& disc : discs()) EXPECT_EQ(isoFile(disc, "/readme.txt"), kReadme);
  for (int copy = 1; copy <= 3; ++copy) {
    EXPECT_THAT(daemon.output(), HasSubstr("cdrecord success (copy " + std::to_string(copy) + ")"));
  }
  EXPECT_EQ(lines(statistics("sessions")).size(), 3u);
  EXPECT_EQ(lines(statistics("CDinfos")).size(), 3u);
}

TEST_F(BurnTest, SecondSessionOnTheSameCD) {
  startBurnDaemon({"ejectOnDone=false", "ejectOnReservation=false",
                   "mkisofsPath=" + tool("mkisofs-vdrive")});
  auto client = sessionWith({{"first.txt", "one\n"}}, "first");
  Reply r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << daemon.output();
  EXPECT_THAT(hints(r), Not(Contains("CD was closed")));

  EXPECT_EQ(answer(client->command("newSession second")), "OK ");
  EXPECT_TRUE(client->command("setRockRidge").ok);
  EXPECT_TRUE(putFile(*client, "second.txt", "two\n").ok);
  r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << daemon.output();
  EXPECT_THAT(daemon.output(), AllOf(HasSubstr("<-C>"), HasSubstr("<-M>"), HasSubstr("<0,0,0>")));

  vdrive("eject 0,0,0");
  ASSERT_EQ(discs().size(), 1u);
  EXPECT_EQ(isoFile(discs()[0], "/first.txt"), "one\n");
  EXPECT_EQ(isoFile(discs()[0], "/second.txt"), "two\n");
}

// cdrecord is stopped at "Last chance to quit" and run again closed: in its grace time a
// drive has not been touched yet, so the second run finds the disc as it was.
TEST_F(BurnTest, AlmostFullDiscIsWrittenAgainClosed) {
  startBurnDaemon({"ejectOnReservation=false"});
  // An open first session that leaves 11249 blocks: 359849 - 11249 - 11400 of lead-out and
  // lead-in end it at block 337200.
  vdrive("insert 0,0,0 CD-R");
  std::string state = stateDir() + "/drive-0,0,0/state";
  std::string text = readFile(state);
  ASSERT_THAT(text, HasSubstr("medium CD-R 359849")) << text;
  writeFile(state, text + "session 0 337200 open\ntrack 1 0 337200 data 690585600\n");
  ASSERT_THAT(vdrive("status"), HasSubstr("next session at 348600")) << vdrive("status");

  auto client = sessionWith({{"late.txt", "late\n"}});
  EXPECT_TRUE(client->command("setHideContents").ok);  // the first session is not read back
  Reply r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << ::testing::PrintToString(r.lines) << daemon.output();
  EXPECT_THAT(hints(r), Contains("CD was closed"));
  // The first run asked for a further session, the second did not.
  std::string log = daemon.output();
  size_t first = log.find("<-multi>");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("<-multi>", first + 1), std::string::npos);
    ASSERT_EQ(discs().size(), 1u);
  EXPECT_EQ(isoFile(discs()[0], "/late.txt"), "late\n");
  EXPECT_THAT(readFile(discs()[0].substr(0, discs()[0].size() - 4) + ".txt"),
              HasSubstr("session 2: blocks 348600 to "));
}


// The samples of a WAV file: the bytes of its "data" chunk.
std::string wavSamples(const std::string& wav) {
  size_t at = 12;
  while (at + 8 <= wav.size()) {
    uint32_t size = sessiontest::le32(wav, at + 4);
    if (wav.compare(at, 4, "data") == 0) return wav.substr(at + 8, size);
    at += 8 + size + (size & 1);
  }
  return "";
}

TEST_F(BurnTest, AudioSessionOfTwoTracks) {
  startBurnDaemon();
  auto client = loggedIn();
  ASSERT_EQ(answer(client->command("newSession music")), "OK ");
  std::vector<std::string> sources;
  for (int seconds : {1, 2}) {
    std::string wav = readFile(makeAudio("tone" + std::to_string(seconds) + ".wav", seconds));
    ASSERT_FALSE(wav.empty());
    Reply r = client->command("putTrack wav " + std::to_string(wav.size()), wav);
    ASSERT_TRUE(r.ok) << r.text;
  }
  EXPECT_TRUE(client->command("setDAO").ok);
  Reply r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << daemon.output();
  EXPECT_THAT(hints(r), Not(Contains("making image")));
  EXPECT_THAT(daemon.output(), AllOf(HasSubstr("<-pad>"), HasSubstr("<-dao>")));

  ASSERT_EQ(discs().size(), 1u);
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    std::string stored = readFile(sessionDir("alice-music") + "/track00" + std::to_string(n) + ".wav");
    std::string written = readFile(discs()[0] + "/track-0" + std::to_string(n) + ".wav");
    std::string samples = wavSamples(stored);
    ASSERT_EQ(samples.size(), 176400u * static_cast<size_t>(n));
    EXPECT_TRUE(wavSamples(written) == samples);
  }
  // The record counts the sound written, 2352 bytes a block: three seconds of CD audio.
  const std::vector<std::string> record = words(lastLine("sessions"));
  EXPECT_EQ(record.at(6), "I");
  EXPECT_EQ(record.at(5), std::to_string(3 * 176400));
}

TEST_F(BurnTest, LaserOffWritesNothing) {
  startBurnDaemon();
  auto client = sessionWith({{"readme.txt", kReadme}});
  EXPECT_TRUE(client->command("setLaserOff").ok);
  Reply r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << daemon.output();
  EXPECT_THAT(daemon.output(), HasSubstr("<-dummy>"));
  EXPECT_TRUE(discs().empty());
  EXPECT_THAT(vdrive("status"), Not(HasSubstr("session 1")));
}

TEST_F(BurnTest, WriteFaultsReachTheClientAndLeaveTheWriterFree) {
  struct Case {
    std::string fault;
    std::string error;
  };
  const Case cases[] = {
      {"may-not-fit", "may not fit"},
      {"unknown-medium", "Invalid medium!"},
      {"hardware-error", "Hardware error. Try again!"},
      {"sense 3 0x0C 0x00 write error", "write error"},
      {"crash 1", ""},  // the sense text when the drive left one, else "unknown cdrecord error"
  };
  startBurnDaemon();
  auto client = sessionWith({{"readme.txt", kReadme}, {"large.bin", std::string(3 << 20, 'L')}});
  size_t mails = daemon.mails().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    vdrive("fault 0,0,0 " + c.fault);
    Reply r = client->command("burnSession");
    ASSERT_FALSE(r.ok);
    if (c.error.empty()) {
      EXPECT_FALSE(r.text.empty());
      EXPECT_THAT(r.text, Not(HasSubstr("success")));
    } else {
      EXPECT_EQ(r.text, c.error);
    }
    std::string result = r.text;
    std::replace(result.begin(), result.end(), ' ', '_');
    std::vector<std::string> s = words(lastLine("sessions"));
    EXPECT_EQ(s.back(), result);
    EXPECT_EQ(words(lastLine("CDinfos")).back(), result);
    std::vector<RecordedMail> all = daemon.mails();
    ASSERT_EQ(all.size(), ++mails);
    EXPECT_THAT(all.back().args, ElementsAre("-s", "CD-Writer-Error", "admin@example.org"));
    EXPECT_THAT(all.back().body, HasSubstr(" alice S " + r.text + "\n"));
    // The session is closed after every burn: open it again for the next one.
    ASSERT_TRUE(client->command("openSession disc").ok);
    ASSERT_TRUE(client->command("setRockRidge").ok);
  }
  // Nothing is left reserved: the next burn writes a disc.
  vdrive("fault 0,0,0 none");
  Reply r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << daemon.output();
  std::string disc = discs().back();
  EXPECT_EQ(isoFile(disc, "/readme.txt"), kReadme);
}

// setBlankTOC blanks the disc before the write: a CD-R cannot be blanked, and its burn goes
// on without (a further session on a written one); a rewritable disc is written from its
// start, and one whose blank fails is not written.
TEST_F(BurnTest, BlankTOCFailsTheBurnOnlyOnARewritableDisc) {
  const struct {
    const char* medium;
    bool writtenBefore;
    bool blankFails;
    int sessions;  // on the disc afterwards
  } cases[] = {
      {"CD-R", false, true, 1},
      {"CD-R", true, true, 2},
      {"CD-RW", false, true, 0},
      {"CD-RW", true, false, 1},
  };
  startBurnDaemon(
      {"ejectOnDone=false", "ejectOnReservation=false", "mkisofsPath=" + tool("mkisofs-vdrive")});
  auto client = sessionWith({{"readme.txt", kReadme}});
  auto reopen = [&] {
    ASSERT_TRUE(client->command("openSession disc").ok);
    ASSERT_TRUE(client->command("setRockRidge").ok);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.medium) + (c.writtenBefore ? ", written" : "") +
                 (c.blankFails ? ", the blank fails" : ""));
    vdrive("insert 0,0,0 " + std::string(c.medium));
    if (c.writtenBefore) {
      ASSERT_EQ(answer(client->command("burnSession")), "OK cdrecord success") << daemon.output();
      reopen();
    }
    if (c.blankFails) vdrive("fault 0,0,0 not-erasable");
    ASSERT_TRUE(client->command("setBlankTOC").ok);
    Reply r = client->command("burnSession");
    EXPECT_THAT(hints(r), Contains("blanking TOC")) << ::testing::PrintToString(r.lines);
    if (c.sessions > 0) {
      EXPECT_EQ(answer(r), "OK cdrecord success") << daemon.output();
    } else {
      EXPECT_THAT(answer(r), StartsWith("ERR ")) << ::testing::PrintToString(r.lines);
      EXPECT_THAT(hints(r), Not(Contains("cdrecord started")));
    }
    const std::string status = vdrive("status");
    if (c.sessions > 0) {
      EXPECT_THAT(status, HasSubstr("session " + std::to_string(c.sessions) + ": ")) << status;
    }
    EXPECT_THAT(status, Not(HasSubstr("session " + std::to_string(c.sessions + 1) + ": ")))
        << status;
    vdrive("fault 0,0,0 none");
    vdrive("take 0,0,0");
    reopen();
  }
}

TEST_F(BurnTest, RefusalsBeforeTheWrite) {
  startBurnDaemon({"ejectOnDone=false", "ejectOnReservation=false"});
  auto client = loggedIn();
  ASSERT_EQ(answer(client->command("newSession nothing")), "OK ");
  EXPECT_EQ(answer(client->command("burnSession")), "ERR empty session");
  EXPECT_EQ(statistics("sessions"), "");  // not a job that reached the disc

  client = sessionWith({{"readme.txt", kReadme}});
  ASSERT_EQ(answer(client->command("burnSession")), "OK cdrecord success");
  ASSERT_TRUE(client->command("openSession disc").ok);
  EXPECT_TRUE(client->command("setWarnIfNotEmpty").ok);
  EXPECT_EQ(answer(client->command("burnSession")), "ERR medium is not empty");
  EXPECT_EQ(words(lastLine("sessions")).back(), "medium_is_not_empty");
}

// The first track directory of a session on the server.
std::string trackDirOf(const std::string& sessionDir) {
  for (const auto& entry : std::filesystem::directory_iterator(sessionDir)) {
    if (entry.path().filename().string().rfind("track", 0) == 0) return entry.path().string();
  }
  return "";
}

// A boot image that is not there would make mkisofs fail only once cdrecord writes: the job
// fails before the writer is reserved, and the disc in it stays as it was.
TEST_F(BurnTest, MissingBootImageFailsBeforeTheWriterIsReserved) {
  startBurnDaemon({"ejectOnDone=false", "ejectOnReservation=false"});
  vdrive("insert 0,0,0 CD-R");
  auto client = sessionWith({{"readme.txt", kReadme}, {"boot/other.img", "not the one"}});
  ASSERT_TRUE(client->command("setBootImage boot/none.img").ok);
  Reply r = client->command("burnSession");
  EXPECT_EQ(answer(r), "ERR boot image boot/none.img is not in the session")
      << ::testing::PrintToString(r.lines);
  EXPECT_THAT(hints(r), Not(Contains("writer reserved")));
  EXPECT_THAT(hints(r), Not(Contains("cdrecord started")));
  EXPECT_THAT(vdrive("status"), AllOf(HasSubstr("blank"), Not(HasSubstr("session 1"))));
  // A directory of that name is no boot image either.
  ASSERT_TRUE(client->command("openSession disc").ok);
  ASSERT_TRUE(client->command("setRockRidge").ok);
  ASSERT_TRUE(client->command("setBootImage boot").ok);
  EXPECT_EQ(answer(client->command("burnSession")), "ERR boot image boot is not in the session");

  // The writer was left free: with the image there, the disc is written.
  ASSERT_TRUE(client->command("openSession disc").ok);
  ASSERT_TRUE(client->command("setRockRidge").ok);
  ASSERT_TRUE(client->command("setBootImage boot/other.img").ok);
  ASSERT_EQ(answer(client->command("burnSession")), "OK cdrecord success") << daemon.output();
  EXPECT_THAT(vdrive("status"), HasSubstr("session 1"));
}

// A boot image that mkisofs refuses (larger than 10 MB, so a hard-disk image, but without a
// partition table) is found by the image step, on the fly and for the image file alike: the
// job fails with mkisofs's own line before cdrecord starts, and the blank disc stays blank.
class RefusedBootImageTest : public BurnDaemonTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Image, RefusedBootImageTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "onTheFly" : "imageFile"; });

TEST_P(RefusedBootImageTest, FailsBeforeTheWriterWrites) {
  startBurnDaemon({std::string("imageOnTheFly=") + (GetParam() ? "true" : "false"),
                   "ejectOnDone=false", "ejectOnReservation=false"});
  vdrive("insert 0,0,0 CD-R");
  auto client = sessionWith(
      {{"readme.txt", kReadme}, {"boot/disk.img", std::string(11 << 20, '\0')}});
  ASSERT_TRUE(client->command("setBootImage boot/disk.img").ok);
  Reply r = client->command("burnSession");
  EXPECT_THAT(answer(r), AllOf(StartsWith("ERR can't make CD-image: "),
                               HasSubstr("boot/disk.img' has no partitions")))
      << ::testing::PrintToString(r.lines) << daemon.output();
  EXPECT_THAT(hints(r), Not(Contains("cdrecord started")));
  EXPECT_THAT(daemon.output(), Not(HasSubstr("Server::run_cdrecord2")));
  EXPECT_THAT(vdrive("status"), AllOf(HasSubstr("blank"), Not(HasSubstr("session 1"))));
  EXPECT_THAT(words(lastLine("sessions")).back(), StartsWith("can't_make_CD-image:_"));

  // A rewritable disc to be blanked first is found so too before the blank: it keeps what
  // it held.
  vdrive("take 0,0,0");
  vdrive("insert 0,0,0 CD-RW");
  auto other = sessionWith({{"old.txt", "old\n"}}, "old");
  ASSERT_EQ(answer(other->command("burnSession")), "OK cdrecord success") << daemon.output();
  ASSERT_TRUE(client->command("openSession disc").ok);
  ASSERT_TRUE(client->command("setRockRidge").ok);
  ASSERT_TRUE(client->command("setBootImage boot/disk.img").ok);
  ASSERT_TRUE(client->command("setBlankTOC").ok);
  r = client->command("burnSession");
  EXPECT_THAT(answer(r), HasSubstr("boot/disk.img' has no partitions"))
      << ::testing::PrintToString(r.lines);
  EXPECT_THAT(hints(r), Not(Contains("blanking TOC")));
  EXPECT_THAT(vdrive("status"), HasSubstr("session 1"));
}

// mkisofs leaves out what it cannot put on the disc and says so only in a warning: such a
// job fails at the size step, before the writer writes, naming the first file and the count.
TEST_F(BurnTest, TreeTooDeepWithoutRockRidgeFailsBeforeTheWrite) {
  startBurnDaemon({"ejectOnDone=false", "ejectOnReservation=false"});
  vdrive("insert 0,0,0 CD-R");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"top.txt", "top\n"},
      {"a/b/c/d/e/f/g/h/i/j/deep.txt", "ten levels down\n"},
      {"a/b/c/d/e/f/g/h/also.txt", "eight levels down\n"},
      {"a/b/c/d/e/f/six.txt", "six levels down\n"},
  };
  auto client = loggedIn();
  ASSERT_EQ(answer(client->command("newSession deep")), "OK ");
  for (const auto& [path, data] : files) {
    ASSERT_EQ(answer(putFile(*client, path, data)), "OK file stored") << path;
  }
  Reply r = client->command("burnSession");
  EXPECT_EQ(answer(r),
            "ERR mkisofs would leave out 2 files: first a/b/c/d/e/f/g/h/also.txt (directories too deep)")
      << ::testing::PrintToString(r.lines) << daemon.output();
  EXPECT_THAT(hints(r), Not(Contains("cdrecord started")));
  EXPECT_THAT(daemon.output(), Not(HasSubstr("Server::run_cdrecord2")));
  EXPECT_THAT(vdrive("status"), AllOf(HasSubstr("blank"), Not(HasSubstr("session 1"))));
  EXPECT_THAT(words(lastLine("sessions")).back(), StartsWith("mkisofs_would_leave_out_2_files"));

  // One file left out is named alone; a link to nothing is left out too.
  auto other = sessionWith({{"readme.txt", kReadme}}, "gone");
  std::string track = trackDirOf(sessionDir("alice-gone"));
  ASSERT_FALSE(track.empty());
  ASSERT_EQ(::symlink("nowhere", (track + "/gone").c_str()), 0);
  Reply gone = other->command("burnSession");
  EXPECT_EQ(answer(gone), "ERR mkisofs would leave out 1 file: gone (not found)")
      << ::testing::PrintToString(gone.lines);
  EXPECT_THAT(vdrive("status"), AllOf(HasSubstr("blank"), Not(HasSubstr("session 1"))));
  other.reset();

  // With Rock Ridge the whole tree goes onto the disc, as xorriso reads it back.
  ASSERT_TRUE(client->command("openSession deep").ok);
  ASSERT_TRUE(client->command("setRockRidge").ok);
  ASSERT_EQ(answer(client->command("burnSession")), "OK cdrecord success") << daemon.output();
  vdrive("eject 0,0,0");
  ASSERT_EQ(discs().size(), 1u);
  std::string failure;
  std::map<std::string, std::string> read = xorrisoFiles(discs()[0], false, &failure);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(read, (std::map<std::string, std::string>(files.begin(), files.end())))
      << commandOutput("isoinfo -R -f -i " + discs()[0]);
}

// With Rock Ridge a tree deeper than ISO 9660 holds comes back exactly: no "rr_moved" that
// the source lacks, neither through Rock Ridge nor through Joliet, and isoinfo and
// Kilncheck read the disc as well.
TEST_F(BurnTest, DeepTreeWithRockRidgeComesBackWithoutAnExtraDirectory) {
  startBurnDaemon({"ejectOnDone=false", "ejectOnReservation=false"});
  vdrive("insert 0,0,0 CD-R");
  std::string deep;
  for (int i = 1; i <= 12; ++i) deep += "level" + std::to_string(i) + "/";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"top.txt", "top\n"},
      {deep + "deep.txt", "twelve levels down\n"},
      {"a/b/c/d/e/f/g/h/eight.txt", "eight levels down\n"},
      {"a/b/c/d/e/f/g/seven.txt", "seven levels down\n"},
  };
  auto client = sessionWith(files, "deep");
  ASSERT_TRUE(client->command("setJoliet").ok);
  Reply r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << ::testing::PrintToString(r.lines)
                                               << daemon.output();
  std::string track = trackDirOf(sessionDir("alice-deep"));
  ASSERT_FALSE(track.empty());
  vdrive("eject 0,0,0");
  ASSERT_EQ(discs().size(), 1u);
  const std::string disc = discs()[0];
  const std::map<std::string, std::string> source = treeOfFiles(files);
  std::string failure;
  EXPECT_EQ(xorrisoTree(disc, false, &failure), source) << commandOutput("isoinfo -R -f -i " + disc);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(xorrisoTree(disc, true, &failure), source) << commandOutput("isoinfo -J -f -i " + disc);
  EXPECT_EQ(failure, "");
  EXPECT_THAT(isoList(disc), Not(HasSubstr("rr_moved")));
  EXPECT_EQ(isoFile(disc, "/" + deep + "deep.txt"), "twelve levels down\n");
  EXPECT_THAT(commandOutput(tool("Kilncheck") + " '" + track + "' '" + disc + "' 2>&1 | tail -1"),
              HasSubstr("matches"));
}

// Joliet names are converted from the character set the server wrote them in: kiln's names
// of a tree with accents come back from the Joliet tree as they were, with the names stored
// as single bytes or as UTF-8. A configured character set in which a name is not valid
// fails the job before the write (mkisofs would stop half-way through writing the disc).
struct JolietCase {
  std::vector<std::string> config;
  std::string error;  // empty: the burn succeeds
  bool rockRidgeToo;  // the Rock Ridge names are the source's too
};

class KilnJolietTest : public BurnDaemonTest, public ::testing::WithParamInterface<JolietCase> {};

TEST_P(KilnJolietTest, TreeWithAccentsReadsBackOrFailsBeforeTheWrite) {
  const JolietCase& c = GetParam();
  std::vector<std::string> config = c.config;
  config.insert(config.end(), {"ejectOnDone=false", "ejectOnReservation=false"});
  startBurnDaemon(config);
  vdrive("insert 0,0,0 CD-R");
  const std::map<std::string, std::string> source = {
      {"café/résumé.txt", "curriculum vitae\n"},
      {"plain.txt", "plain\n"},
  };
  for (const auto& [path, data] : source) {
    std::filesystem::create_directories(
        std::filesystem::path(daemon.path("tree/" + path)).parent_path());
    writeFile(daemon.path("tree/" + path), data);
  }
  auto [status, out] = runKiln("burn --joliet --rock-ridge tree");
  if (!c.error.empty()) {
    EXPECT_EQ(status, 1) << out;
    EXPECT_THAT(out, HasSubstr(c.error)) << out;
    EXPECT_THAT(out, Not(HasSubstr("unknown cdrecord error")));
    EXPECT_THAT(vdrive("status"), AllOf(HasSubstr("blank"), Not(HasSubstr("session 1"))));
    return;
  }
  ASSERT_EQ(status, 0) << out << daemon.output();
  vdrive("eject 0,0,0");
  ASSERT_EQ(discs().size(), 1u);
  std::string failure;
  EXPECT_EQ(xorrisoFiles(discs()[0], true, &failure), source) << isoList(discs()[0]);
  EXPECT_EQ(failure, "");
  if (c.rockRidgeToo) {
    EXPECT_EQ(xorrisoFiles(discs()[0]), source);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Charsets, KilnJolietTest,
    ::testing::Values(
        JolietCase{{"mkisofsArgs=", "useUTF8=false"}, "", false},
        JolietCase{{"mkisofsArgs=", "useUTF8=true"}, "", true},
        JolietCase{{"mkisofsArgs=-input-charset utf-8", "useUTF8=true"}, "", true},
        JolietCase{{"mkisofsArgs=-input-charset utf-8", "useUTF8=false"},
                   "mkisofs would leave out 1 file: caf\\xE9/r\\xE9sum\\xE9.txt (name not "
                   "valid for Joliet in utf-8)",
                   false}));

TEST_F(BurnTest, LinkOutOfTheExportDirectoryIsRefused) {
  startBurnDaemon();
  std::filesystem::create_directories(daemon.exportDir() + "/pics");
  writeFile(daemon.exportDir() + "/pics/a.jpg", "picture");
  writeFile(daemon.path("secret"), "not for a disc");
  ASSERT_EQ(::symlink(daemon.path("secret").c_str(), (daemon.exportDir() + "/pics/evil").c_str()),
            0);
  auto client = sessionWith({{"readme.txt", kReadme}});
  ASSERT_EQ(answer(client->command("linkFile pics pics")), "OK file linked");
  EXPECT_EQ(answer(client->command("burnSession")),
            "ERR symbolic link pics/evil points outside the session and the export directory");
  EXPECT_TRUE(discs().empty());

  // Without that link the linked directory goes onto the disc.
  ::unlink((daemon.exportDir() + "/pics/evil").c_str());
  ASSERT_TRUE(client->command("openSession disc").ok);
  ASSERT_TRUE(client->command("setRockRidge").ok);
  ASSERT_EQ(answer(client->command("burnSession")), "OK cdrecord success");
  ASSERT_EQ(discs().size(), 1u);
  EXPECT_EQ(isoFile(discs()[0], "/pics/a.jpg"), "picture");
}

TEST_F(BurnTest, OfflineBurnGoesOnWithoutTheClient) {
  startBurnDaemon();
  auto client = sessionWith({{"readme.txt", kReadme}});
  Reply r = client->command("burnSession --reserveWriterOffline");
  EXPECT_EQ(answer(r), "OK reserving and burning offline");
  client->close();
  ASSERT_TRUE(waitForDiscs(1)) << daemon.output();
  EXPECT_EQ(isoFile(discs()[0], "/readme.txt"), kReadme);
  ASSERT_TRUE(daemon.waitForOutput("cdrecord success"));
  EXPECT_EQ(words(lastLine("sessions")).back(), "OK");
}


// A writer that reports success although its input was cut short has not written the
// session: the burn fails with what mkisofs said.
TEST_F(BurnTest, ImageCutShortIsNoSuccessWhateverCdrecordSays) {
  // The simulation runs the "-dummy" variant of the configured program.
  std::string cdrecord = daemon.path("ok-cdrecord-dummy");
  writeFile(cdrecord, "#!/bin/sh\n'" + tool("cdrecord-dummy") + "' \"$@\"\nexit 0\n");
  std::string mkisofs = daemon.path("mkisofs-fails");
  writeFile(mkisofs,
            "#!/bin/sh\n"
            "case \" $* \" in *\" -o /dev/null \"*|*\" -version \"*) exec mkisofs \"$@\";; esac\n"
            "mkisofs \"$@\" 2>/dev/null | head -c 200000\n"
            "echo 'mkisofs: Input/output error. cannot read from big.bin' >&2\n"
            "exit 1\n");
  ::chmod(cdrecord.c_str(), 0755);
  ::chmod(mkisofs.c_str(), 0755);
  startBurnDaemon({"cdrecordPath=" + daemon.path("ok-cdrecord"), "mkisofsPath=" + mkisofs});
  auto client = sessionWith({{"big.bin", kBig}});
  EXPECT_EQ(answer(client->command("burnSession")),
            "ERR can't make CD-image: mkisofs: Input/output error. cannot read from big.bin");
  EXPECT_THAT(words(lastLine("sessions")).back(), StartsWith("can't_make_CD-image"));
}


// mkisofs that fails mid-way on the fly leaves cdrecord with an image that ends early; the
// reply names mkisofs's own line, not cdrecord's complaint about its input.
TEST_F(BurnTest, MkisofsFailingMidWayIsNamedInTheReply) {
  std::string mkisofs = daemon.path("mkisofs-fails");
  writeFile(mkisofs,
            "#!/bin/sh\n"
            "case \" $* \" in *\" -o /dev/null \"*|*\" -version \"*) exec mkisofs \"$@\";; esac\n"
            "mkisofs \"$@\" 2>/dev/null | head -c 200000\n"
            "echo 'mkisofs: Input/output error. cannot read from big.bin' >&2\n"
            "exit 1\n");
  ::chmod(mkisofs.c_str(), 0755);
  startBurnDaemon({"mkisofsPath=" + mkisofs});
  auto client = sessionWith({{"big.bin", kBig}});
  Reply r = client->command("burnSession");
  EXPECT_EQ(answer(r), "ERR can't make CD-image: mkisofs: Input/output error. cannot read from big.bin")
      << ::testing::PrintToString(r.lines);
  // cdrecord did start writing, and said its input ended early.
  EXPECT_THAT(hints(r), Contains("cdrecord started"));
  EXPECT_THAT(r.lines, Contains(AllOf(StartsWith("CDRECORD "), HasSubstr("error after"))))
      << ::testing::PrintToString(r.lines);
  EXPECT_THAT(words(lastLine("sessions")).back(), StartsWith("can't_make_CD-image:_mkisofs:"));
}

// A writer that leaves a line unfinished while it waits for its input (as cdrecord's "Waiting
// for reader process to fill input buffer ... " does) must not stop the daemon from reading
// mkisofs's messages: mkisofs, its message pipe full, would never send that input.
TEST_F(BurnTest, UnfinishedWriterLineDoesNotStopTheMkisofsMessages) {
  std::string head = daemon.path("head.bin");
  std::string cdrecord = daemon.path("waiting-cdrecord-dummy");
  writeFile(cdrecord,
            "#!/bin/sh\n"
            "case \" $* \" in *\" -waiti \"*)\n"
            "  printf 'Waiting for reader process to fill input buffer ... '\n"
            "  head -c 2048 > '" + head + "'\n"
            "  printf 'input buffer ready.\\n'\n"
            "  { cat '" + head + "'; cat; } | '" + tool("cdrecord-dummy") + "' \"$@\"\n"
            "  exit $?;;\n"
            "esac\n"
            "exec '" + tool("cdrecord-dummy") + "' \"$@\"\n");
  std::string mkisofs = daemon.path("chatty-mkisofs");
  writeFile(mkisofs,
            "#!/bin/sh\n"
            "case \" $* \" in *\" -o /dev/null \"*|*\" -version \"*) exec mkisofs \"$@\";; esac\n"
            "i=0\n"
            "while [ $i -lt 10000 ]; do\n"
            "  echo \"mkisofs: Warning: a long message about file number $i of the tree\" >&2\n"
            "  i=$((i + 1))\n"
            "done\n"
            "exec mkisofs \"$@\"\n");
  ::chmod(cdrecord.c_str(), 0755);
  ::chmod(mkisofs.c_str(), 0755);
  startBurnDaemon({"cdrecordPath=" + daemon.path("waiting-cdrecord"), "mkisofsPath=" + mkisofs});
  auto client = sessionWith({{"readme.txt", kReadme}});
  client->setTimeout(30);
  Reply r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << daemon.output();
  EXPECT_THAT(r.lines, Contains("CDRECORD Waiting for reader process to fill input buffer ... "
                                "input buffer ready."));
  ASSERT_EQ(discs().size(), 1u);
  EXPECT_EQ(isoFile(discs()[0], "/readme.txt"), kReadme);
}

// The example client: a tree uploaded with @tree, written with @burn, the progress shown
// without the tools' own lines.
TEST_F(BurnTest, ExampleClientBurnsATree) {
  startBurnDaemon();
  std::string tree = daemon.path("photos");
  std::filesystem::create_directories(tree + "/2026");
  writeFile(tree + "/readme.txt", kReadme);
  writeFile(tree + "/2026/beach.jpg", kBig);
  std::string script = daemon.path("script");
  writeFile(script, "setProtocol 4\nnewSession walk\nsetRockRidge\n@tree " + tree +
                        "\n@burn\nquit\n");
  std::string out = commandOutput(std::string(KILN_CLIENT_EXAMPLE) + " 127.0.0.1 " +
                                  std::to_string(daemon.port()) + " < " + script + " 2>&1");
  EXPECT_THAT(out, AllOf(HasSubstr("HINT CD detected\n"), HasSubstr("HINT fixating\n"),
                         HasSubstr("HINT Track 01: "), HasSubstr("OK cdrecord success\n")));
  EXPECT_THAT(out, Not(HasSubstr("CDRECORD "))) << out;
  EXPECT_THAT(out, Not(HasSubstr("MKISOFS "))) << out;
  ASSERT_EQ(discs().size(), 1u) << out;
  EXPECT_EQ(isoFile(discs()[0], "/photos/readme.txt"), kReadme);
  EXPECT_TRUE(isoFile(discs()[0], "/photos/2026/beach.jpg") == kBig);
}


// A client of the first protocol never asked for the tools' lines: it hears only the HINT and
// INFO lines of its burn.
TEST_F(BurnTest, FirstProtocolClientSeesNoToolLines) {
  startBurnDaemon();
  auto client = daemon.client();
  ASSERT_TRUE(client->command("setProtocol 1").ok);
  ASSERT_TRUE(client->command("newSession old").ok);
  ASSERT_TRUE(putFile(*client, "readme.txt", kReadme).ok);
  Reply r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << daemon.output();
  ASSERT_FALSE(r.lines.empty());
  for (const std::string& line : r.lines) {
    EXPECT_TRUE(line.rfind("HINT ", 0) == 0 || line.rfind("INFO ", 0) == 0) << line;
  }
  EXPECT_THAT(hints(r), Contains("fixating"));
  // Protocol 1 closes the disc by default.
  EXPECT_THAT(hints(r), Contains("CD was closed"));
  ASSERT_EQ(discs().size(), 1u);
  EXPECT_EQ(isoFile(discs()[0], "/readme.txt"), kReadme);
}

}  // namespace
}  // namespace burntest
