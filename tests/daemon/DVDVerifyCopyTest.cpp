// DVD+RW writing, the verify step and CD copies through the daemon on the virtual drive; every
// written disc is read back from the drive or the output tray.
#include <sys/stat.h>

#include <filesystem>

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

namespace fs = std::filesystem;

// Burn jobs are driven end to end here: a test prepares the virtual drive, starts the daemon,
// sends commands as a client and compares the reply with traces left elsewhere. Those traces are
// the program runs in the daemon's log, the last line of the session statistics and the bytes of
// the disc image. startVdriveDaemon comes first because it resets the drive; masters are inserted
// and faults are set after it, before the burn they are meant for. The log grows over the daemon's
// whole life, so later burns in a test are found by index, by the last entry or by a count taken
// before. Copies run once for each copying program, and failing tools come from a table of small
// shell scripts.
const std::string kNotes = "MARKER-notes of the first session\n";
// 700 * 1024 + 5 is 716805 bytes, which is 350 sectors of 2048 bytes and 5 bytes more, so the file
// ends in a partly filled sector.
const std::string kPhoto(700 * 1024 + 5, 'p');

// Adds to the burn fixture the set-up of the drive and two independent views of a job:
// growisofsRuns tells what the daemon started, driveImage and kilncheck tell what is really on a
// disc.
class VdriveJobTest : public BurnDaemonTest {
 protected:
  /// A daemon in simulation mode that finds the virtual drive's programs first in PATH and
  /// detects its drives (a DVD writer at 0,0,0, /dev/sr0, and a reader at 0,1,0, /dev/scd1).
  void startVdriveDaemon(const std::string& medium, const std::vector<std::string>& lines = {}) {
    // A process gets its environment when it is started, so this has to precede startDaemon;
    // otherwise the daemon's programs would not be pointed at this test's drive state.
    daemon.setEnv("KilnhostVdrive=" + stateDir());
    // The reset goes before the other settings, so that pace and medium are applied to the fresh
    // state.
    vdrive("reset");
    vdrive("set pace 0");
    vdrive("set medium " + medium);
    std::vector<std::string> all = {
        "mkisofsPath=" + tool("mkisofs-vdrive"),
        "mkisofsArgs=-input-charset utf-8",
        "waitForCD=1",
        "logLevel=4",
        "maxCopies=5",
    };
    // The test's own lines follow the common ones in the configuration.
    all.insert(all.end(), lines.begin(), lines.end());
    startDaemon(all);
  }

  /// A logged-in client with a session of `files` for the medium `medium`.
  std::unique_ptr<NativeClient> sessionOn(const std::string& medium,
                                          const std::vector<std::pair<std::string, std::string>>& files,
                                          const std::string& name = "disc") {
    auto client = sessionWith(files, name);
    // Sent after the session has been made; a test that opens a further session sends setMedium
    // again for it.
    Reply r = client->command("setMedium " + medium);
    EXPECT_TRUE(r.ok) << r.text;
    return client;
  }

  /// The growisofs runs the daemon logged, each as its argument list.
  std::vector<std::string> growisofsRuns() const {
    // A line with "Process: <" begins a record, and the numbered lines after it hold one argument
    // each. The result covers every growisofs run since the daemon started, oldest first, without
    // the program's own path.
    std::vector<std::string> runs;
    std::string current;
    bool in = false;
    for (const std::string& line : lines(daemon.output())) {
      if (line.find("Process: <") != std::string::npos) {
        // The next process line is what ends a record, so the run collected so far is stored
        // before `in` is decided anew. Runs of other programs leave `in` false and their arguments
        // are passed over.
        if (in) runs.push_back(current);
        in = line.find("growisofs") != std::string::npos;
        current.clear();
        continue;
      }
      // Only lines of the form "number: <argument>" count. The test for npos comes before
      // line.back(), which must not be called on an empty line.
      size_t open = line.find(": <");
      if (in && open != std::string::npos && line.back() == '>') {
        // For "       1: <-M>" the length is 14 and `open` is 8, so substr(11, 2) gives "-M".
        // Arguments are joined by single blanks; one that contains a blank itself can't be told
        // from two.
        current += (current.empty() ? "" : " ") + line.substr(open + 3, line.size() - open - 4);
      }
    }
    // No process line follows the last record, so a growisofs run at the end of the log is stored
    // here.
    if (in) runs.push_back(current);
    return runs;
  }

  // The path of the image file behind the disc now in the writer. at(0) throws when the drive
  // program prints no line, which ends the test instead of going on with an empty path.
  std::string driveImage() const { return lines(vdrive("image 0,0,0")).at(0); }
  std::string kilncheck(const std::string& source, const std::string& disc) const {
    // Runs the comparison directly, apart from the daemon's own verify step. Only the last line of
    // output is kept and the exit status is that of tail, so callers judge by the text.
    return commandOutput(tool("Kilncheck") + " '" + source + "' '" + disc + "' 2>&1 | tail -1");
  }
};

// The checker's lines from a reply, in their order and with the "Kilncheck " prefix still on them,
// so expectations have to include the prefix when they compare from the start of the line.
std::vector<std::string> kilncheckLines(const Reply& r) {
  std::vector<std::string> out;
  for (const std::string& line : r.lines) {
    if (line.rfind("Kilncheck ", 0) == 0) out.push_back(line);
  }
  return out;
}

TEST_F(VdriveJobTest, FirstDVDBurnStartsTheBlankDiscThenASecondSessionIsAddedAndVerified) {
  // Both eject options are off because the second session has to find the same disc still in the
  // drive.
  startVdriveDaemon("DVD+RW", {"ejectOnDone=false", "ejectOnReservation=false"});
  auto client = sessionOn("DVD+RW", {{"docs/notes.txt", kNotes}, {"photo.jpg", kPhoto}}, "first");
  Reply r = client->command("burnSession");
  // The success text names cdrecord for DVD jobs too, although growisofs did the writing.
  ASSERT_EQ(answer(r), "OK cdrecord success") << ::testing::PrintToString(r.lines) << daemon.output();
  // growisofs -M found no file system to grow; the disc read blank, and -Z started it.
  std::vector<std::string> runs = growisofsRuns();
  // Both attempts belong to one burnSession: the failed -M is not reported to the client as an
  // error, and the second run completes the job.
  ASSERT_EQ(runs.size(), 2u) << daemon.output();
  EXPECT_THAT(runs[0], StartsWith("-M /dev/sr0"));
  EXPECT_THAT(runs[1], StartsWith("-Z /dev/sr0"));
  std::vector<std::string> h = hints(r);
  EXPECT_THAT(h, Contains("growisofs started"));
  EXPECT_THAT(h, Contains("percentDone 100"));
  EXPECT_THAT(h, Contains(StartsWith("capacity 4590208 4590208 ")));
  // Read from the image in the drive, as the disc has not been ejected yet.
  EXPECT_EQ(isoFile(driveImage(), "/docs/notes.txt"), kNotes);

  // A second session grows the file system: both sessions' files are on the disc, and the
  // verify compares this session's tree with it.
  ASSERT_EQ(answer(client->command("closeSession")), "OK ");
  // The previous session is closed first, and the options are sent again for the new one: Rock
  // Ridge, medium and verify.
  ASSERT_EQ(answer(client->command("newSession second")), "OK ");
  ASSERT_TRUE(client->command("setRockRidge").ok);
  ASSERT_EQ(answer(putFile(*client, "added/later.txt", "MARKER-later\n")), "OK file stored");
  ASSERT_TRUE(client->command("setMedium DVD+RW").ok);
  ASSERT_TRUE(client->command("setVerify").ok);
  Reply second = client->command("burnSession");
  ASSERT_EQ(answer(second), "OK cdrecord success") << ::testing::PrintToString(second.lines)
                                                    << daemon.output();
  runs = growisofsRuns();
  // The log still holds the two runs of the first burn, so the second burn added exactly one, at
  // index 2. A fresh start with -Z would have replaced the first session's files.
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_THAT(runs[2], StartsWith("-M /dev/sr0"));
  EXPECT_THAT(hints(second), Contains("verifying"));
  EXPECT_THAT(kilncheckLines(second), Contains(HasSubstr("matches")));
  EXPECT_THAT(hints(second), Contains(StartsWith("percentDone ")));
  // With ejectOnDone=false the disc is still in the writer; once it has been taken out, discs()
  // lists it.
  vdrive("take 0,0,0");
  ASSERT_EQ(discs().size(), 1u);
  // The first session's file is looked up through the file system that the second burn left
  // behind, which shows that it was grown and not replaced.
  EXPECT_EQ(isoFile(discs()[0], "/docs/notes.txt"), kNotes);
  EXPECT_EQ(isoFile(discs()[0], "/added/later.txt"), "MARKER-later\n");
}

TEST_F(VdriveJobTest, FormatRunsBeforeGrowisofsAndAnImageTrackIsWrittenAsItIs) {
  startVdriveDaemon("DVD+RW");
  auto client = sessionOn("DVD+RW", {{"a.txt", "formatted\n"}});
  ASSERT_TRUE(client->command("setFormat").ok);
  Reply r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << ::testing::PrintToString(r.lines) << daemon.output();
  std::vector<std::string> h = hints(r);
  // The positions in the list of hints give the order of the two steps.
  auto format = std::find(h.begin(), h.end(), "dvd-format started");
  auto grow = std::find(h.begin(), h.end(), "growisofs started");
  ASSERT_NE(format, h.end());
  EXPECT_LT(format, grow);
  // After a format there is no -M attempt: the single run starts the disc with -Z at once.
  EXPECT_THAT(growisofsRuns(), ElementsAre(StartsWith("-Z /dev/sr0")));
  ASSERT_EQ(discs().size(), 1u);
  EXPECT_EQ(isoFile(discs()[0], "/a.txt"), "formatted\n");

  // An ISO image as the session's track goes to the disc byte for byte (DEVICE=IMAGE).
  std::string tree = daemon.path("imagetree");
  fs::create_directories(tree);
  writeFile(tree + "/inside.txt", "MARKER-inside the image\n");
  std::string image = daemon.path("track.iso");
  // The image is made outside the daemon, so that its exact bytes are known and can be compared
  // with the disc at the end.
  ASSERT_EQ(std::system(("genisoimage -quiet -R -o '" + image + "' '" + tree + "'").c_str()), 0);
  std::string bytes = readFile(image);
  ASSERT_EQ(answer(client->command("closeSession")), "OK ");
  ASSERT_EQ(answer(client->command("newSession image")), "OK ");
  // The command line announces the number of bytes, and the bytes themselves are sent after it.
  ASSERT_EQ(answer(client->command("putTrack iso " + std::to_string(bytes.size()), bytes)),
            "OK file stored");
  ASSERT_TRUE(client->command("setMedium DVD+RW").ok);
  ASSERT_TRUE(client->command("setVerify").ok);
  Reply img = client->command("burnSession");
  ASSERT_EQ(answer(img), "OK cdrecord success") << ::testing::PrintToString(img.lines)
                                                 << daemon.output();
  std::vector<std::string> runs = growisofsRuns();
  ASSERT_FALSE(runs.empty());
  // The "=" straight after the device marks a ready image as the source; a run that builds a file
  // system from a tree has a blank there.
  EXPECT_THAT(runs.back(), AllOf(StartsWith("-Z /dev/sr0="), HasSubstr("track")));
  EXPECT_THAT(hints(img), Contains(StartsWith("percentDone ")));
  EXPECT_THAT(kilncheckLines(img), Not(Contains(HasSubstr("error:"))));
  ASSERT_EQ(discs().size(), 2u);
  // The second disc is compared with the image file itself and not with the files inside it.
  EXPECT_THAT(kilncheck(image, discs()[1]), HasSubstr("matches"));
}

TEST_F(VdriveJobTest, VideoTreeWithBlankTOCAndLaserOffIsADryRunFromScratch) {
  startVdriveDaemon("DVD+RW", {"ejectOnDone=false"});
  auto client = sessionOn("DVD+RW", {{"VIDEO_TS/VIDEO_TS.IFO", "ifo"}, {"AUDIO_TS/.keep", ""}});
  // All four options are set on one session, so the run below shows how they combine: -Z comes
  // first although the session has no setFormat, then the options in a fixed order.
  for (const char* option : {"setDVDVideo", "setBlankTOC", "setLaserOff", "setVerify"}) {
    ASSERT_TRUE(client->command(option).ok) << option;
  }
  Reply r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << ::testing::PrintToString(r.lines) << daemon.output();
  EXPECT_THAT(growisofsRuns(),
              ElementsAre(StartsWith("-Z /dev/sr0 -use-the-force-luke -dvd-video -dry-run ")));
  // Nothing was written, and a simulated write is not read back.
  EXPECT_THAT(hints(r), Not(Contains("verifying")));
  // The drive's own status confirms that no session was written; the reply alone could not show
  // it, since a dry run also ends with success.
  EXPECT_THAT(vdrive("status"), Not(HasSubstr("session 1")));
  // The statistics record no bytes for a dry run (and so neither does the status page).
  std::vector<std::string> s = words(lastLine("sessions"));
  // A record splits into eight words here; the one at index 5 is the number of bytes written and
  // the last is the result. The length is asserted first so that indexing can't run past the end.
  ASSERT_EQ(s.size(), 8u) << statistics("sessions");
  EXPECT_EQ(s[5], "0");
}

// growisofs takes mkisofs's output itself: with the image step configured to go through the
// image file, a DVD burn still writes the tree, and mkisofs is never told to write elsewhere.
TEST_F(VdriveJobTest, DVDBurnWithoutImageOnTheFlyWritesTheTree) {
  startVdriveDaemon("DVD+RW", {"ejectOnDone=false", "imageOnTheFly=false"});
  auto client = sessionOn("DVD+RW", {{"docs/notes.txt", kNotes}, {"photo.jpg", kPhoto}});
  Reply r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << ::testing::PrintToString(r.lines) << daemon.output();
  // The blanks around -o make it match only as an argument of its own, not as part of a path or of
  // a longer option.
  for (const std::string& run : growisofsRuns()) EXPECT_THAT(run, Not(HasSubstr(" -o "))) << run;
  std::string failure;
  // The files are read back by a second program into a map from path to contents.
  std::map<std::string, std::string> files = xorrisoFiles(driveImage(), false, &failure);
  EXPECT_EQ(failure, "");
  // Comparing the whole map also fails the test on a file too many, which single look-ups would
  // not notice.
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"docs/notes.txt", kNotes},
                                                       {"photo.jpg", kPhoto}}));
  // What was written is what the statistics record: the image, not the whole disc.
  std::vector<std::string> s = words(lastLine("sessions"));
  ASSERT_EQ(s.size(), 8u) << statistics("sessions");
  // The photo alone is 716805 bytes, and an image that holds it has to be larger.
  EXPECT_GT(std::stoll(s[5]), static_cast<long long>(kPhoto.size()));
  // The upper bound is the full disc: the capacity of 4590208 that the drive reports, times 1024,
  // is 4700372992 bytes.
  EXPECT_LT(std::stoll(s[5]), 4700372992LL);
}

// A DVD tree is measured before growisofs touches the disc: what mkisofs would leave out
// fails the job with the disc as it was.
TEST_F(VdriveJobTest, DVDTreeTooDeepWithoutRockRidgeFailsBeforeGrowisofs) {
  startVdriveDaemon("DVD+RW", {"ejectOnDone=false"});
  // The session is put together step by step, without a setRockRidge among its commands.
  auto client = loggedIn();
  ASSERT_EQ(answer(client->command("newSession deep")), "OK ");
  ASSERT_EQ(answer(putFile(*client, "top.txt", "top\n")), "OK file stored");
  // The file lies ten directories below the root, while plain ISO 9660 allows eight levels with
  // the root included. top.txt fits, so the error counts one file.
  ASSERT_EQ(answer(putFile(*client, "1/2/3/4/5/6/7/8/9/10/deep.txt", "deep\n")), "OK file stored");
  ASSERT_TRUE(client->command("setMedium DVD+RW").ok);
  // Asking for a format shows how early the check comes: neither the format step nor growisofs may
  // have run when the job fails.
  ASSERT_TRUE(client->command("setFormat").ok);
  Reply r = client->command("burnSession");
  EXPECT_EQ(answer(r),
            "ERR mkisofs would leave out 1 file: 1/2/3/4/5/6/7/8/9/10/deep.txt (directories too deep)")
      << ::testing::PrintToString(r.lines) << daemon.output();
  EXPECT_THAT(growisofsRuns(), ::testing::IsEmpty());
  EXPECT_THAT(daemon.output(), Not(HasSubstr("Server::run_DVDplusRW_format")));
  EXPECT_THAT(vdrive("status"), Not(HasSubstr("session 1")));
}

// So is a boot image that mkisofs refuses (a hard-disk image without partitions): the job
// fails with mkisofs's own line and growisofs never runs.
TEST_F(VdriveJobTest, DVDBootImageThatMkisofsRefusesFailsBeforeGrowisofs) {
  startVdriveDaemon("DVD+RW", {"ejectOnDone=false"});
  // 11 << 20 is 11534336 bytes, all zero, so the image has no partition entry for mkisofs to find.
  auto client = sessionOn("DVD+RW", {{"top.txt", "top\n"}, {"disk.img", std::string(11 << 20, '\0')}});
  ASSERT_TRUE(client->command("setBootImage disk.img").ok);
  Reply r = client->command("burnSession");
  // Only the start and the end of the message are checked, because the path of disk.img stands
  // between them.
  EXPECT_THAT(answer(r), AllOf(StartsWith("ERR can't make CD-image: "),
                               HasSubstr("disk.img' has no partitions")))
      << ::testing::PrintToString(r.lines) << daemon.output();
  EXPECT_THAT(growisofsRuns(), ::testing::IsEmpty());
  EXPECT_THAT(vdrive("status"), Not(HasSubstr("session 1")));
}

// A DVD write that fails half-way records what reached the disc, not the whole disc.
TEST_F(VdriveJobTest, FailedDVDImageWriteRecordsWhatWasWritten) {
  startVdriveDaemon("DVD+RW", {"ejectOnDone=false"});
  std::string tree = daemon.path("imagetree");
  fs::create_directories(tree);
  writeFile(tree + "/big.bin", std::string(4 << 20, 'b'));
  std::string image = daemon.path("track.iso");
  ASSERT_EQ(std::system(("genisoimage -quiet -R -o '" + image + "' '" + tree + "'").c_str()), 0);
  std::string bytes = readFile(image);
  auto client = loggedIn();
  ASSERT_EQ(answer(client->command("newSession image")), "OK ");
  ASSERT_EQ(answer(client->command("putTrack iso " + std::to_string(bytes.size()), bytes)),
            "OK file stored");
  ASSERT_TRUE(client->command("setMedium DVD+RW").ok);
  // The fault is set only now, with the session complete, so that it meets the write of this burn.
  vdrive("fault 0,0,0 sense 3 0x0C 0 write error");
  Reply r = client->command("burnSession");
  ASSERT_THAT(answer(r), StartsWith("ERR :-[ SENSE KEY=3/0C/00: write error")) << daemon.output();
  std::vector<std::string> s = words(lastLine("sessions"));
  ASSERT_GE(s.size(), 8u) << statistics("sessions");
  const long long written = std::stoll(s[5]);
  // The count has to lie strictly between nothing and the whole image, which shows that it was
  // measured during the write and not copied from the planned size.
  EXPECT_GT(written, 0);
  EXPECT_LT(written, static_cast<long long>(bytes.size()));
  // Data reaches the disc in sectors of 2048 bytes, so a correct count is a whole number of them.
  EXPECT_EQ(written % 2048, 0);
}

TEST_F(VdriveJobTest, SenseErrorOnAWrittenDVDIsPassedOnWithoutRetry) {
  startVdriveDaemon("DVD+RW", {"ejectOnDone=false", "ejectOnReservation=false"});
  auto client = sessionOn("DVD+RW", {{"first.txt", kNotes}});
  ASSERT_EQ(answer(client->command("burnSession")), "OK cdrecord success") << daemon.output();
  // The first burn has left its own runs in the log, so the failing burn is measured as a
  // difference from this count.
  size_t before = growisofsRuns().size();
  // Set after the first burn has succeeded: the disc must already hold a session when the error
  // occurs.
  vdrive("fault 0,0,0 sense 3 0x0C 0 write error");
  ASSERT_EQ(answer(client->command("closeSession")), "OK ");
  ASSERT_EQ(answer(client->command("newSession second")), "OK ");
  ASSERT_EQ(answer(putFile(*client, "second.txt", kPhoto)), "OK file stored");
  ASSERT_TRUE(client->command("setMedium DVD+RW").ok);
  Reply r = client->command("burnSession");
  EXPECT_THAT(answer(r), StartsWith("ERR :-[ SENSE KEY=3/0C/00: write error")) << daemon.output();
  // The disc is not blank: no second attempt could start it afresh without losing the first.
  EXPECT_EQ(growisofsRuns().size(), before + 1);
  EXPECT_EQ(isoFile(driveImage(), "/first.txt"), kNotes);
}

TEST_F(VdriveJobTest, DeviceThatCannotBeOpenedThreeTimesFailsTheBurn) {
  startVdriveDaemon("DVD+RW");
  // The fault lasts for three attempts, exactly as many as the three runs expected below, so no
  // later attempt meets a working drive.
  vdrive("fault 0,0,0 unable-to-open 3");
  auto client = sessionOn("DVD+RW", {{"a.txt", "never written\n"}});
  Reply r = client->command("burnSession");
  EXPECT_EQ(answer(r), "ERR unable to open /dev/sr0") << daemon.output();
  EXPECT_EQ(growisofsRuns().size(), 3u);
  std::vector<std::string> s = words(lastLine("sessions"));
  ASSERT_EQ(s.size(), 8u) << statistics("sessions");
  // Blanks in the result are stored as "_", which keeps the text a single word and the record at
  // eight words.
  EXPECT_EQ(s.back(), "unable_to_open_/dev/sr0");
  EXPECT_EQ(s[5], "0");  // nothing was written
}

TEST_F(VdriveJobTest, BlankingADVDAllWritesZerosAndFastAnEmptyFileSystem) {
  startVdriveDaemon("DVD+RW", {"ejectOnDone=false", "ejectOnReservation=false"});
  auto client = sessionOn("DVD+RW", {{"old.txt", "MARKER-old contents\n"}});
  ASSERT_EQ(answer(client->command("burnSession")), "OK cdrecord success") << daemon.output();
  // Shows that the marker can be found in the raw image before blanking; without this, the later
  // checks could pass on a disc that never held it.
  ASSERT_NE(readFile(driveImage()).find("MARKER-old"), std::string::npos);

  Reply fast = client->command("blank fast");
  ASSERT_EQ(answer(fast), "OK cdrecord success") << ::testing::PrintToString(fast.lines)
                                                  << daemon.output();
  std::vector<std::string> runs = growisofsRuns();
  std::string empty = daemon.homeDir() + "/blank";
  // The fast blank writes an empty directory from the daemon's home as a new file system. The run
  // is compared in full, so an extra argument fails the test.
  EXPECT_EQ(runs.back(), "-Z /dev/sr0 " + empty + " -use-the-force-luke");
  struct stat st;
  // lstat does not follow links, so a symbolic link under this name would fail the directory check
  // below.
  ASSERT_EQ(::lstat(empty.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type and leaves the permission bits: access for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string listing = isoList(driveImage());
  EXPECT_THAT(listing, HasSubstr("Directory listing of /"));
  EXPECT_THAT(listing, Not(HasSubstr("old.txt")));

  Reply all = client->command("blank all");
  ASSERT_EQ(answer(all), "OK cdrecord success") << daemon.output();
  EXPECT_EQ(growisofsRuns().back(), "-Z /dev/sr0=/dev/zero -use-the-force-luke");
  std::string bytes = readFile(driveImage());
  // No byte other than zero is left anywhere in the image, not even in the file system structures
  // that the fast blank had written.
  EXPECT_EQ(bytes.find_first_not_of('\0'), std::string::npos);
}

TEST_F(VdriveJobTest, VerifyAfterACDBurnPassesAndCatchesAChangedByte) {
  // The verify program the daemon runs: the real comparison, which first changes a byte of
  // the written disc once the test asks for it (the file "spoil" exists).
  std::string spoil = daemon.path("spoil");
  // The -dummy ending is the variant of a tool that the daemon runs in simulation mode. The script
  // has to be in place before the daemon starts.
  std::string verifier = daemon.path("fakebin/Kilncheck-dummy");
  // grep -boa prints the byte offset of the marker in the image, cut keeps the number, and dd
  // overwrites the byte three further on; conv=notrunc keeps the rest of the image. exec then
  // hands the same arguments to the real checker, whose exit status becomes the script's.
  writeFile(verifier,
            "#!/bin/sh\n"
            "if [ -e '" + spoil + "' ]; then\n"
            "  image=$(KilnhostVdrive='" + stateDir() + "' '" + tool("kiln-vdrive") + "' image 0,0,0)\n"
            "  at=$(grep -boa 'MARKER-notes' \"$image\" | head -1 | cut -d: -f1)\n"
            "  printf 'X' | dd of=\"$image\" bs=1 seek=$((at + 3)) conv=notrunc status=none\n"
            "fi\n"
            "exec '" + tool("Kilncheck-dummy") + "' \"$@\"\n");
  ::chmod(verifier.c_str(), 0755);
  startVdriveDaemon("CD-R");
  auto client = sessionOn("CD-R", {{"docs/notes.txt", kNotes}, {"photo.jpg", kPhoto}});
  ASSERT_TRUE(client->command("setVerify").ok);
  Reply r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << ::testing::PrintToString(r.lines) << daemon.output();
  std::vector<std::string> k = kilncheckLines(r);
  // The two files together are well under 1 MB, so the progress line reads 0 MB.
  EXPECT_THAT(k, Contains(StartsWith("Kilncheck      0 MB compared")));
  EXPECT_THAT(k, Contains(HasSubstr("matches")));
  EXPECT_THAT(hints(r), IsSupersetOf({"verifying", "percentDone 0"}));
  // Without maxVerifySpeed in the configuration no speed argument is passed; the test of the
  // second CD session checks the opposite case.
  EXPECT_THAT(daemon.output(), Not(HasSubstr("<maxSpeed=")));
  ASSERT_EQ(discs().size(), 1u);

  // The same burn with a byte of the written disc changed before it is read back.
  writeFile(spoil, "");
  // A new client and a session with another name, but the same contents, so the changed byte is
  // the only difference from the burn that passed.
  auto again = sessionOn("CD-R", {{"docs/notes.txt", kNotes}, {"photo.jpg", kPhoto}}, "again");
  ASSERT_TRUE(again->command("setVerify").ok);
  Reply bad = again->command("burnSession");
  EXPECT_EQ(answer(bad), "ERR 1 verify errors") << ::testing::PrintToString(bad.lines);
  // docs/notes.txt begins with the marker, so offset 3 counted from zero is the "K" of "MARKER",
  // which has become "X".
  EXPECT_THAT(kilncheckLines(bad), Contains("Kilncheck error: /docs/notes.txt: contents differ at byte 3"));
  EXPECT_EQ(words(lastLine("sessions")).back(), "1_verify_errors");
}

TEST_F(VdriveJobTest, SecondCDSessionIsVerifiedAgainstItsOwnTree) {
  startVdriveDaemon("CD-R", {"ejectOnDone=false", "ejectOnReservation=false", "maxVerifySpeed=4"});
  auto client = sessionOn("CD-R", {{"docs/notes.txt", kNotes}});
  // "multi" leaves the disc open for another session; the eject options above keep it in the drive
  // until then.
  Reply first = client->command("burnSession multi");
  ASSERT_EQ(answer(first), "OK cdrecord success") << daemon.output();
  ASSERT_EQ(answer(client->command("closeSession")), "OK ");
  ASSERT_EQ(answer(client->command("newSession second")), "OK ");
  ASSERT_TRUE(client->command("setRockRidge").ok);
  ASSERT_EQ(answer(putFile(*client, "docs/more.txt", "MARKER-second session\n")), "OK file stored");
  ASSERT_TRUE(client->command("setVerify").ok);
  Reply second = client->command("burnSession");
  ASSERT_EQ(answer(second), "OK cdrecord success") << ::testing::PrintToString(second.lines)
                                                    << daemon.output();
  // The tree of the second session holds only docs/more.txt, while the disc shows the files of
  // both sessions; files from the earlier session must not count as differences.
  EXPECT_THAT(kilncheckLines(second), Contains(HasSubstr("matches")));
  // The configuration file sets the read speed of the verify.
  EXPECT_THAT(daemon.output(), HasSubstr("       1: <maxSpeed=4>"));
  // The disc holds two sessions; the last one lists the files of both.
  EXPECT_THAT(vdrive("status"), HasSubstr("session 2"));
  vdrive("take 0,0,0");
  ASSERT_EQ(discs().size(), 1u);
  // Both files are in the same directory but come from different sessions, so this also checks
  // that the directory was merged.
  EXPECT_EQ(isoFile(discs()[0], "/docs/notes.txt"), kNotes);
  EXPECT_EQ(isoFile(discs()[0], "/docs/more.txt"), "MARKER-second session\n");
}

TEST_F(VdriveJobTest, LaserOffAndAudioSessionsAreNotVerified) {
  startVdriveDaemon("CD-R");
  auto client = sessionOn("CD-R", {{"a.txt", "simulated\n"}});
  ASSERT_TRUE(client->command("setVerify").ok);
  ASSERT_TRUE(client->command("setLaserOff").ok);
  Reply r = client->command("burnSession");
  ASSERT_EQ(answer(r), "OK cdrecord success") << daemon.output();
  // No line from the checker and no "verifying" hint: the step is left out as a whole, and the job
  // still succeeds although the client asked for a verify.
  EXPECT_THAT(kilncheckLines(r), ::testing::IsEmpty());
  EXPECT_THAT(hints(r), Not(Contains("verifying")));

  std::string wav = makeAudio("tone.wav", 1);
  ASSERT_FALSE(wav.empty());
  std::string data = readFile(wav);
  ASSERT_EQ(answer(client->command("closeSession")), "OK ");
  ASSERT_EQ(answer(client->command("newSession audio")), "OK ");
  // A WAV track makes this an audio session, with no file tree to compare with the disc.
  ASSERT_EQ(answer(client->command("putTrack wav " + std::to_string(data.size()), data)), "OK file stored");
  ASSERT_TRUE(client->command("setVerify").ok);
  Reply audio = client->command("burnSession");
  ASSERT_EQ(answer(audio), "OK cdrecord success") << daemon.output();
  EXPECT_THAT(kilncheckLines(audio), ::testing::IsEmpty());
  EXPECT_THAT(hints(audio), Not(Contains("verifying")));
}

// The parameter chooses the copying program: true for cdrdao, false for cdrecord.
class CopyTest : public VdriveJobTest, public ::testing::WithParamInterface<bool> {};

// The name generator puts the program's name into the test name in place of 0 or 1, so a failure
// shows which copier it belongs to.
INSTANTIATE_TEST_SUITE_P(Copier, CopyTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "cdrdao" : "cdrecord"; });

TEST_P(CopyTest, TwoCopiesOfADataMasterAreVerifiedAndEqualTheMaster) {
  const bool cdrdao = GetParam();
  startVdriveDaemon("CD-R", {std::string("cdrdao=") + (cdrdao ? "true" : "false")});
  std::string tree = daemon.path("master");
  fs::create_directories(tree + "/dir");
  writeFile(tree + "/dir/file.txt", "MARKER-master\n");
  writeFile(tree + "/big.bin", kPhoto);
  std::string master = daemon.path("master.iso");
  ASSERT_EQ(std::system(("genisoimage -quiet -R -J -o '" + master + "' '" + tree + "'").c_str()), 0);
  // The master goes into the reader at 0,1,0; the writer at 0,0,0 holds the CD-R that
  // startVdriveDaemon set.
  vdrive("insert 0,1,0 CD-R --from " + master);

  auto client = loggedIn();
  ASSERT_TRUE(client->command("setCopies 2").ok);
  ASSERT_TRUE(client->command("setVerify").ok);
  Reply r = client->command("burnCopy");
  ASSERT_EQ(answer(r), "OK cdrecord success") << ::testing::PrintToString(r.lines) << daemon.output();
  int masterAsks = 0;
  for (const std::string& line : r.lines) {
    if (line == "INFO Please insert the master CD into the CD-ROM drive No. 1!") ++masterAsks;
  }
  // Two copies need the master only once, whereas the writer is reserved and the disc verified for
  // each copy, as the counts of 2 below show.
  EXPECT_EQ(masterAsks, 1);
  std::vector<std::string> h = hints(r);
  EXPECT_EQ(std::count(h.begin(), h.end(), "writer reserved"), 2);
  EXPECT_EQ(std::count(h.begin(), h.end(), "verifying"), 2);
  EXPECT_THAT(h, Contains(StartsWith("Track 01: ")));
  EXPECT_EQ(std::count_if(r.lines.begin(), r.lines.end(),
                          [](const std::string& l) { return l.find("Kilncheck") == 0 && l.find("matches") != std::string::npos; }),
            2);
  ASSERT_EQ(discs().size(), 2u);
  for (const std::string& disc : discs()) {
    // Each copy is compared with the original image file, independently of the verify inside the
    // job.
    EXPECT_THAT(kilncheck(master, disc), HasSubstr("matches")) << disc;
    EXPECT_EQ(isoFile(disc, "/dir/file.txt"), "MARKER-master\n");
  }
  std::vector<std::string> s = words(lastLine("sessions"));
  ASSERT_FALSE(s.empty());
  // Fields are counted from the end: the last is the result, and the one before it is the kind of
  // job, "C" for a copy and "S" for a session.
  EXPECT_EQ(s[s.size() - 2], "C");
  EXPECT_EQ(s.back(), "OK");
}

// A copy that fails gives the master back: the reader's tray opens, as after a copy that
// succeeds.
TEST_P(CopyTest, FailedCopyEjectsTheMaster) {
  startVdriveDaemon("CD-R", {std::string("cdrdao=") + (GetParam() ? "true" : "false")});
  std::string tree = daemon.path("master");
  fs::create_directories(tree);
  writeFile(tree + "/file.txt", "MARKER-master\n");
  std::string master = daemon.path("master.iso");
  ASSERT_EQ(std::system(("genisoimage -quiet -R -o '" + master + "' '" + tree + "'").c_str()), 0);
  vdrive("insert 0,1,0 CD-R --from " + master);
  // The fault is on the writer and not on the reader, so the master is read normally and the copy
  // breaks off while writing.
  vdrive("fault 0,0,0 sense 3 0x0C 0 write error");
  auto client = loggedIn();
  Reply r = client->command("burnCopy");
  ASSERT_THAT(answer(r), StartsWith("ERR "))
      << ::testing::PrintToString(r.lines) << daemon.output();
  EXPECT_THAT(hints(r), Contains("cdrecord started"));  // it failed in the write
  std::vector<std::string> status = lines(vdrive("status"));
  // The status gives each drive a heading that begins with its address, and the indented line
  // after it tells the state of the tray.
  auto reader = std::find_if(status.begin(), status.end(),
                             [](const std::string& l) { return l.rfind("0,1,0 ", 0) == 0; });
  // Makes sure that there is a line after the heading before it is dereferenced; reader + 1 is
  // formed only when the heading was found.
  ASSERT_TRUE(reader != status.end() && reader + 1 != status.end()) << vdrive("status");
  EXPECT_THAT(*(reader + 1), StartsWith("  tray open")) << vdrive("status");
}

TEST_F(VdriveJobTest, AnAudioMasterCopiedWithCdrdaoIsNotVerified) {
  startVdriveDaemon("CD-R", {"cdrdao=true"});
  std::string tracks = daemon.path("audio-master");
  fs::create_directories(tracks);
  std::string wav = makeAudio("tone.wav", 1);
  ASSERT_FALSE(wav.empty());
  fs::copy_file(wav, tracks + "/track-01.wav");
  // The source is a directory of WAV tracks here, not an ISO image, which makes the master an
  // audio disc.
  vdrive("insert 0,1,0 CD-R --from " + tracks);
  auto client = loggedIn();
  ASSERT_TRUE(client->command("setVerify").ok);
  Reply r = client->command("burnCopy");
  ASSERT_EQ(answer(r), "OK cdrecord success") << ::testing::PrintToString(r.lines) << daemon.output();
  EXPECT_THAT(hints(r), Not(Contains("verifying")));
  EXPECT_THAT(kilncheckLines(r), ::testing::IsEmpty());
  ASSERT_EQ(discs().size(), 1u);
}

}  // namespace
}  // namespace burntest

namespace burntest {
namespace {

/// A tool that ends with a failure: its configuration key, the script standing in for its
/// "-dummy" variant (which answers the start-up checks), what the client does and the error.
struct FailingTool {
  // Becomes part of the test's name, so it has to be unique among the rows and made of letters,
  // digits or underscores.
  const char* name;
  // Includes the "=", so that appending the path gives a complete configuration line.
  const char* key;
  // Appended to kChecksAnswered; it is reached only when the tool is called for real work, not for
  // a version or help request.
  const char* script;
  // Sent in this order; the reply to the last one is the one checked.
  std::vector<const char*> commands;
  // The client's whole answer with its "ERR " in front; the statistics are compared without those
  // four characters.
  const char* error;
  const char* logged;
};

/// The result as the statistics write it: blanks as "_".
std::string oneWord(std::string text) {
  // The text was passed by value, so the caller's string stays as it was: "Copy failed." gives
  // "Copy_failed.".
  std::replace(text.begin(), text.end(), ' ', '_');
  return text;
}

class FailingToolTest : public VdriveJobTest, public ::testing::WithParamInterface<FailingTool> {};

const char* kChecksAnswered =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  --version) echo '* growisofs by <appro@fy.chalmers.se>, version 7.1,'; exit 0 ;;\n"
    "  -help|--help|-version) echo 'Cdrdao version 1.2.4 - (C) Andreas Mueller'; exit 0 ;;\n"
    "esac\n";

// The rows cover status values other than 1, and for cdrdao both a failure that prints an error,
// whose last text becomes the answer, and a silent one, which gets a general message.
INSTANTIATE_TEST_SUITE_P(
    Exits, FailingToolTest,
    ::testing::Values(
        // Any non-zero status of growisofs fails, not only 1; the third attempt's failure is
        // the burn's.
        FailingTool{"growisofsStatus2", "growisofsPath=", "echo ':-( write failed'; exit 2\n",
                    {"setMedium DVD+RW", "burnSession"}, "ERR growisofs failed",
                    "result of growisofs = 2"},
        FailingTool{"dvdFormat", "DVDplusRW_formatPath=", "echo '* formatting 10.0%'; exit 3\n",
                    {"setMedium DVD+RW", "setFormat", "burnSession"}, "ERR dvd+rw-format failed",
                    "result of dvd+rw-format = 3"},
        FailingTool{"cdrdaoWithError", "cdrdaoPath=",
                    "echo 'ERROR: Cannot setup device 0,0,0.'; echo 'ERROR: Copy failed.'; exit 1\n",
                    {"burnCopy"}, "ERR Copy failed.", "result of cdrdao = 1"},
        FailingTool{"cdrdaoSilent", "cdrdaoPath=", "exit 1\n", {"burnCopy"}, "ERR cdrdao failed",
                    "result of cdrdao = 1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(FailingToolTest, NonZeroExitFailsTheJob) {
  const FailingTool& t = GetParam();
  std::string dir = daemon.path("failing");
  fs::create_directories(dir);
  // The file name follows from the key; a key that is neither of the first two means the format
  // program.
  std::string base = std::string(t.key) == "growisofsPath=" ? "growisofs"
                     : std::string(t.key) == "cdrdaoPath=" ? "cdrdao"
                                                             : "dvd+rw-format";
  // The script gets the -dummy name, while the configuration line below gives the path without it:
  // the daemon in simulation mode runs the variant.
  writeFile(dir + "/" + base + "-dummy", std::string(kChecksAnswered) + t.script);
  ::chmod((dir + "/" + base + "-dummy").c_str(), 0755);
  std::vector<std::string> lines = {std::string(t.key) + dir + "/" + base};
  // Without this line burnCopy would not go through cdrdao and the failing script would not be
  // used.
  if (base == "cdrdao") lines.push_back("cdrdao=true");
  startVdriveDaemon(base == "cdrdao" ? "CD-R" : "DVD+RW", lines);
  vdrive("insert 0,1,0 CD-R --from " + tool("kiln-vdrive"));  // any master will do
  auto client = sessionOn(base == "cdrdao" ? "CD-R" : "DVD+RW", {{"a.txt", "not written\n"}});
  Reply r;
  // Each reply overwrites the one before, so `r` ends up as the answer of the job itself.
  for (const char* command : t.commands) r = client->command(command);
  EXPECT_EQ(answer(r), t.error) << ::testing::PrintToString(r.lines) << daemon.output();
  EXPECT_THAT(daemon.output(), HasSubstr(t.logged));
  // The failure is recorded with its text, and the drives are given back: the next job
  // gets the writer at once.
  std::vector<std::string> record = words(lastLine("sessions"));
  // The kind of job is read at size() - 2, which needs at least two words.
  ASSERT_GE(record.size(), 2u) << statistics("sessions");
  EXPECT_EQ(record[record.size() - 2], base == "cdrdao" ? "C" : "S");
  // substr(4) cuts off "ERR ", so "ERR cdrdao failed" is expected in the record as
  // "cdrdao_failed".
  EXPECT_EQ(record.back(), oneWord(std::string(t.error).substr(4)));
  if (base == "cdrdao") {
    // The reader is free and out of its queue: the next copy asks for the master at once.
    Reply next = client->command("burnCopy");
    EXPECT_THAT(next.lines, Contains("INFO Please insert the master CD into the CD-ROM drive No. 1!"));
  }
  // Only the reservation is checked, not the outcome: in the growisofs row the configured program
  // still fails. A writer that had not been given back would not be reserved here.
  Reply again = client->command("blank fast");
  EXPECT_THAT(again.lines, Contains("HINT writer reserved")) << ::testing::PrintToString(again.lines);
}

}  // namespace
}  // namespace burntest
