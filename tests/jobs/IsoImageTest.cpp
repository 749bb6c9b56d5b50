/*
 * Checks the step that turns a track directory into an ISO 9660 image with mkisofs. The tests
 * cover the argument list built from a MkisofsJob, the refusal of symbolic links that leave the
 * allowed roots, the reading of mkisofs's messages, and whole runs of the program. Fixture
 * constructors fill a job and a temporary tree; a test then changes the fields it is about and
 * calls IsoImage. Several tests find arguments by position, so adding or moving one argument can
 * break more than one of them. The runs near the end need mkisofs and isoinfo installed, because
 * results are compared with what those tools say.
 */
#include "jobs/IsoImage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Process.h"
#include "support/CommandOutput.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

namespace {

/// Records what the image step reports.
class RecordingProgress : public ImageProgress {
 public:
  void mkisofsLine(const char* line) override { lines.emplace_back(line); }
  void hint(const String& text) override { hints.push_back(text.str()); }
  void writerState(DriveState s) override { state = s; }
  void writerPercent(int p) override { percents.push_back(p); }

  // Reports pile up in order of arrival and nothing here clears them, so a test that wants the
  // reports of one line or one run alone takes a fresh object.
  std::vector<std::string> lines;
  std::vector<std::string> hints;
  // Empty until writerState is called, which keeps "no state reported" apart from every real
  // state; a later call replaces the earlier value.
  std::optional<DriveState> state;
  std::vector<int> percents;
};

// Turns the words into std::string so that the matchers can compare them with literals and print
// them when a test fails.
std::vector<std::string> strings(const std::vector<String>& words) {
  std::vector<std::string> out;
  for (const String& w : words) out.push_back(w.str());
  return out;
}

/// Local time is UTC while a test runs, so the preparer text is fixed.
class UtcClock {
 public:
  UtcClock() {
    // getenv returns a pointer into the environment, which setenv may change, so the text is
    // copied before TZ is replaced.
    const char* old = std::getenv("TZ");
    if (old != nullptr) old_ = old;
    hadTz_ = old != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Puts TZ back as it was and calls tzset again; without that the C library could go on
  // converting in UTC for later tests in the same process.
  ~UtcClock() {
    if (hadTz_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  // Tells a TZ that was not set at all from one set to empty text, which old_ alone could not do.
  bool hadTz_ = false;
};

// Gives a file its length with truncate, without writing the bytes, so sizes of many megabytes
// cost next to nothing. The ASSERT ends only this helper: a caller goes on after a failure, though
// the test is marked failed.
void makeSparse(const std::string& path, off_t size) {
  writeFile(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// A job whose argument list is known word for word. With the defaults it has eleven words: the
// preparer text is at index 9 and the final "." at index 10, and tests below count on those
// places.
class IsoImageArgs : public ::testing::Test {
 protected:
  IsoImageArgs() {
    ::mkdir((dir / "track001").c_str(), 0700);
    job.trackDir = dir / "track001";
    // The tab and the spaces at both ends are deliberate: the text has to split at any run of
    // white space into exactly two words, with no empty ones.
    job.mkisofsArgs = " -input-charset\tutf-8  ";
    job.organization = "ACME";
    job.userName = "anna";
    job.commandStart = 1797814923;  // 2026-12-21 01:02:03 UTC
    job.writerAddress = "0,0,0";
    job.imageFile = "/spool/cdimage0.iso";
    // A default files directory that does not exist adds no argument, so the list ends in "."
    // alone unless a test creates one.
    job.defaultFilesDir = dir / "no-such-dir";
  }

  std::vector<std::string> args() { return strings(IsoImage::arguments(job)); }

  UtcClock utc;
  TempDir dir;
  MkisofsJob job;
  const std::string preparer = "Org: ACME, User: anna, 20261221 01:02:03, Kilnhost 2.5.1";
};

TEST_F(IsoImageArgs, DefaultOptionsGiveTheWholeListInItsOrder) {
  // Both the words and their order are compared. No "-o" appears because the job is left on the
  // fly, and no "-C" because no session numbers are set.
  EXPECT_THAT(args(), ElementsAreArray({"-input-charset", "utf-8", "-joliet", "-follow-links",
                                        "-full-iso9660-filenames", "-rational-rock", "-verbose",
                                        "-gui", "-p", preparer.c_str(), "."}));
}

TEST_F(IsoImageArgs, EveryOptionInItsPlace) {
  job.options.bootImage = String("boot/floppy.img");
  ::mkdir((dir / "track001/boot").c_str(), 0700);
  // 1474560 bytes is 1440 KB, a floppy size, so "-eltorito-boot" is followed by no emulation
  // argument in the list below.
  makeSparse(dir / "track001/boot/floppy.img", 1474560);
  job.options.hfs = true;
  job.options.joliet = false;
  job.options.rockRidge = false;
  job.options.volumeID = String("HOLIDAY 2026");
  // Only an image written to a file gets "-o" and its path.
  job.imageOnTheFly = false;
  ::mkdir((dir / "defaults").c_str(), 0700);
  // The trailing slashes must be gone from the argument, which is expected as the plain directory
  // path just before ".".
  job.defaultFilesDir = dir / "defaults//";
  EXPECT_THAT(args(),
              ElementsAreArray({"-input-charset", "utf-8", "-eltorito-boot", "boot/floppy.img",
                                "-hfs", "-follow-links", "-full-iso9660-filenames", "-verbose",
                                "-gui", "-o", "/spool/cdimage0.iso", "-volid", "HOLIDAY 2026",
                                "-p", preparer.c_str(), (dir / "defaults").c_str(), "."}));
}

// With Rock Ridge, mkisofs would relocate directories deeper than ISO 9660 holds and leave an
// empty "rr_moved" in the tree readers show: "-D" packs them in place, and only then.
TEST_F(IsoImageArgs, DeepDirectoriesStayInPlaceWithRockRidge) {
  struct Case {
    const char* tree;   // directories made below the track (or the default files directory)
    bool rockRidge;
    bool inDefaults;    // made in the default files directory, which goes to the root
    bool deep;          // "-D" expected
  };
  const Case cases[] = {
      {"a/b/c/d/e/f/g", true, false, false},    // seven levels: ISO 9660 holds them
      {"a/b/c/d/e/f/g/h", true, false, true},   // the eighth is relocated without -D
      {"a/b/c/d/e/f/g/h", false, false, false}, // without Rock Ridge it is left out (and named)
      {"a/b/c/d/e/f/g/h", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tree) + (c.rockRidge ? " rock ridge" : "") +
                 (c.inDefaults ? " in defaults" : ""));
    // A fresh tree for each case; directories left from a deeper case would otherwise bring "-D"
    // into a shallower one.
    TempDir tree;
    ::mkdir((tree / "track").c_str(), 0700);
    ::mkdir((tree / "defaults").c_str(), 0700);
    job.trackDir = tree / "track";
    job.defaultFilesDir = tree / "defaults";
    job.options.rockRidge = c.rockRidge;
    std::string path = tree / (c.inDefaults ? "defaults" : "track");
    // Works because each directory name is a single letter: slashes are skipped and every letter
    // adds one level, made parent first since mkdir creates just one level at a time.
    for (char part : std::string(c.tree)) {
      if (part == '/') continue;
      path += std::string("/") + part;
      ::mkdir(path.c_str(), 0700);
    }
    std::vector<std::string> a = args();
    // Counting instead of searching also catches a "-D" given twice.
    EXPECT_EQ(std::count(a.begin(), a.end(), "-D"), c.deep ? 1 : 0);
    if (c.deep) {
      auto rock = std::find(a.begin(), a.end(), "-rational-rock");
      ASSERT_NE(rock, a.end());
      // The position matters too: "-D" comes directly after "-rational-rock", the option it
      // depends on.
      EXPECT_EQ(*(rock + 1), "-D");
    }
  }
  // A link to a directory is followed as mkisofs follows it: a loop of links ends.
  TempDir tree;
  ::mkdir((tree / "track").c_str(), 0700);
  job.trackDir = tree / "track";
  job.defaultFilesDir = tree / "none";
  job.options.rockRidge = true;
  std::string path = tree / "track";
  for (const char* part : {"a", "b", "c", "d", "e"}) {
    path += std::string("/") + part;
    ::mkdir(path.c_str(), 0700);
  }
  // The link sits in a/b/c/d/e and leads back to a/b. Walked as a plain directory, "up" is level
  // six, up/c level seven and up/c/d level eight, which would ask for "-D"; the walk has to notice
  // that it is back in a directory it came through.
  ASSERT_EQ(::symlink("../../..", (path + "/up").c_str()), 0);
  std::vector<std::string> a = args();
  EXPECT_EQ(std::count(a.begin(), a.end(), "-D"), 0);
  ::mkdir((tree / "elsewhere").c_str(), 0700);
  ::mkdir((tree / "elsewhere/x").c_str(), 0700);
  ::mkdir((tree / "elsewhere/x/y").c_str(), 0700);
  // This link leads to a new directory instead: "linked" is level six, x level seven and y level
  // eight, so the depth behind a link counts and "-D" appears.
  ASSERT_EQ(::symlink((tree / "elsewhere").c_str(), (path + "/linked").c_str()), 0);
  a = args();
  EXPECT_EQ(std::count(a.begin(), a.end(), "-D"), 1);
}

// Joliet names are converted from the character set mkisofs is told: the one the server
// wrote them in, unless the configuration names one (HFS knows no UTF-8 in mkisofs).
TEST_F(IsoImageArgs, CharacterSetForJolietFollowsTheServersNames) {
  struct Case {
    const char* configured;
    bool joliet;
    bool hfs;
    bool utf8Names;
    std::vector<std::string> first;  // the arguments before "-follow-links" / "-hfs"
  };
  // With nothing configured, a character set is given only for Joliet. HFS together with UTF-8
  // names gives none, while HFS with single-byte names still gives iso8859-1. A configured set
  // wins over utf8Names, also when it is not the first word, and is not given a second time.
  const Case cases[] = {
      {"", true, false, false, {"-input-charset", "iso8859-1", "-joliet"}},
      {"", true, false, true, {"-input-charset", "utf-8", "-joliet"}},
      {"", false, false, true, {}},
      {"", true, true, true, {"-hfs", "-joliet"}},
      {"", true, true, false, {"-input-charset", "iso8859-1", "-hfs", "-joliet"}},
      {"-input-charset cp437", true, false, true, {"-input-charset", "cp437", "-joliet"}},
      {"-V x -input-charset utf-8", true, false, false,
       {"-V", "x", "-input-charset", "utf-8", "-joliet"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + " joliet " + std::to_string(c.joliet) + " hfs " +
                 std::to_string(c.hfs) + " utf8 " + std::to_string(c.utf8Names));
    job.mkisofsArgs = c.configured;
    job.options.joliet = c.joliet;
    job.options.hfs = c.hfs;
    job.utf8Names = c.utf8Names;
    std::vector<std::string> all = args();
    // Cuts the list at "-follow-links", which comes after the words under test; if it were
    // missing, the whole list would be compared and the case would fail.
    std::vector<std::string> first(all.begin(), std::find(all.begin(), all.end(), "-follow-links"));
    EXPECT_EQ(first, c.first);
    std::string named;
    // Picks the word after "-input-charset" out of the expected list: the option sets the marker
    // "?", the next word replaces it, and later words leave it alone. For "-V x -input-charset
    // utf-8 -joliet" the steps are empty, empty, "?", "utf-8", "utf-8". Without the option it
    // stays empty, and inputCharset must then be empty too.
    for (const std::string& w : c.first) named = w == "-input-charset" ? "?" : named == "?" ? w : named;
    EXPECT_EQ(IsoImage::inputCharset(job).str(), named);
  }
}

TEST_F(IsoImageArgs, BootImageSizeChoosesTheEmulation) {
  struct Case {
    off_t size;  // -1: the file does not exist
    const char* emulation;
  };
  // 1228800, 1474560 and 2949120 bytes are 1200, 1440 and 2880 KB, the floppy sizes, and need no
  // extra argument. The match is exact, as one byte more gives "-no-emul-boot". From 10485760
  // bytes (10 * 1024 * 1024) the image counts as a hard disk; one byte less does not. A file that
  // cannot be found is treated as having no emulation.
  const Case cases[] = {
      {1228800, nullptr},           {1474560, nullptr},           {2949120, nullptr},
      {1474561, "-no-emul-boot"},   {2 * 1024 * 1024, "-no-emul-boot"},
      {10485759, "-no-emul-boot"},  {10485760, "-hard-disk-boot"},
      {20 * 1024 * 1024, "-hard-disk-boot"}, {-1, "-no-emul-boot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string image = dir / "track001/boot.img";
    ::unlink(image.c_str());
    // The file of the case before has just been removed, so for -1 there is really nothing at the
    // path.
    if (c.size >= 0) makeSparse(image, c.size);
    // A regular file cannot be opened or measured under a name ending in slashes, so the size has
    // to be taken without them, while the argument keeps them.
    job.options.bootImage = String("boot.img//");
    std::vector<std::string> a = args();
    // Stops before a[4] is read from a list that is too short.
    ASSERT_GE(a.size(), 5u);
    EXPECT_EQ(a[2], "-eltorito-boot");
    EXPECT_EQ(a[3], "boot.img//");  // the path goes in as the user gave it
    if (c.emulation != nullptr) {
      EXPECT_EQ(a[4], c.emulation);
    } else {
      // The next regular option follows at once, which shows that no emulation argument was put in
      // between.
      EXPECT_EQ(a[4], "-joliet");
    }
  }
}

TEST_F(IsoImageArgs, FurtherSessionOnACD) {
  struct Case {
    const char* name;
    int medium;
    int last;
    int next;
    bool blankTOC;
    bool hideContents;
    std::vector<std::string> tail;  // the arguments after the preparer text
  };
  // "-C" needs a CD and usable session numbers: 0,0 from a blank disc and -1,-1 for unknown ones
  // both give nothing, and DVD+R and DVD+RW get none even with good numbers. "-M" with the
  // writer's address merges the earlier session, so it is dropped when the table of contents is
  // blanked or the old contents are to be hidden.
  const Case cases[] = {
      {"previous session", SessionOptions::kCD, 0, 11702, false, false,
       {"-C", "0,11702", "-M", "0,0,0", "."}},
      {"third session", SessionOptions::kCD, 11702, 23554, false, false,
       {"-C", "11702,23554", "-M", "0,0,0", "."}},
      {"blank TOC", SessionOptions::kCD, 0, 11702, true, false, {"-C", "0,11702", "."}},
      {"hide contents", SessionOptions::kCD, 0, 11702, false, true, {"-C", "0,11702", "."}},
      {"blank disc", SessionOptions::kCD, 0, 0, false, false, {"."}},
      {"numbers unknown", SessionOptions::kCD, -1, -1, false, false, {"."}},
      {"DVD+R", SessionOptions::kDVDplusR, 0, 11702, false, false, {"."}},
      {"DVD+RW", SessionOptions::kDVDplusRW, 0, 11702, false, false, {"."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The job is shared by all cases, so each of the five fields is set every time and none
    // carries over.
    job.options.medium = c.medium;
    job.lastSessionStart = c.last;
    job.nextWritableAddress = c.next;
    job.options.blankTOC = c.blankTOC;
    job.options.hideContents = c.hideContents;
    std::vector<std::string> a = args();
    // Starts after the preparer text at index 9; the check below confirms that the index still
    // holds.
    std::vector<std::string> tail(a.begin() + 10, a.end());
    EXPECT_EQ(a[9], preparer);
    EXPECT_EQ(tail, c.tail);
  }
}

TEST_F(IsoImageArgs, AddMkisofsArgsAsksTheDiscOnlyWhenACDsNumbersAreUnknown) {
  LogCapture log(4);
  int asked = 0;
  // The answer is stored in the job it is handed, which is how the second call finds the numbers
  // known and does not ask again.
  job.readMsinfo = [&asked](MkisofsJob& j) {
    ++asked;
    j.lastSessionStart = 0;
    j.nextWritableAddress = 11702;
  };
  Process first(log, "true");
  IsoImage::addMkisofsArgs(first, job);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(first.getResult(), 0);
  std::vector<std::string> a;
  for (int i = 1; i < first.argCount(); ++i) a.emplace_back(first.arg(i));
  // Only the last five words are compared: the numbers just read must already be in the list of
  // this same call, so the disc is asked before the arguments are built.
  EXPECT_THAT(std::vector<std::string>(a.end() - 5, a.end()),
              ElementsAre("-C", "0,11702", "-M", "0,0,0", "."));
  EXPECT_THAT(log.text(), HasSubstr("Process: <true>"));

  // Known now: not asked again; a DVD+RW never asks.
  Process second(log, "true");
  IsoImage::addMkisofsArgs(second, job);
  job.options.medium = SessionOptions::kDVDplusRW;
  // Makes the start unknown again, so that it is the medium alone that keeps the third call from
  // asking.
  job.lastSessionStart = -1;
  Process third(log, "true");
  IsoImage::addMkisofsArgs(third, job);
  EXPECT_EQ(asked, 1);
}

// On the fly mkisofs's standard output carries only the image: its messages come apart.
TEST_F(IsoImageArgs, AddMkisofsArgsStartsInTheTrackDirectory) {
  // The script ignores its arguments and writes one line to each stream, so the test can see both
  // where it was started and how the two streams are routed.
  writeFile(dir / "pwd", "#!/bin/sh\npwd\necho message >&2\n");
  ::chmod((dir / "pwd").c_str(), 0755);
  Log log;
  // For an image file, readLine delivers both streams together. On the fly it delivers standard
  // error only, and standard output is left for readOutput.
  for (bool onTheFly : {false, true}) {
    SCOPED_TRACE(onTheFly);
    job.imageOnTheFly = onTheFly;
    Process p(log, (dir / "pwd").c_str());
    IsoImage::addMkisofsArgs(p, job);
    std::vector<std::string> lines;
    while (const char* line = p.readLine(10)) lines.emplace_back(line);
    if (onTheFly) {
      EXPECT_THAT(lines, ElementsAre("message"));
      char buffer[4096];
      // A negative result means that nothing can be read yet, so the loop waits and tries again;
      // zero or more ends it, and n is then a valid length.
      int n;
      while ((n = p.readOutput(buffer, sizeof buffer)) < 0) p.waitForIO();
      // The newline printed by pwd is still there, since readOutput hands over raw bytes and does
      // not split lines.
      EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), dir / "track001\n");
    } else {
      EXPECT_THAT(lines, ElementsAre(dir / "track001", "message"));
    }
  }
}

// Links in a session: a linked export directory may hold links to anywhere on the server.
class IsoImageLinks : public ::testing::Test {
 protected:
  IsoImageLinks() {
    // Parents come before their children in this list, because mkdir does not create missing
    // parents.
    for (const char* d : {"session", "session/track001", "session/track001/sub", "export",
                          "export/pics", "elsewhere"}) {
      ::mkdir((dir / d).c_str(), 0700);
    }
    writeFile(dir / "export/pics/a.jpg", "picture");
    writeFile(dir / "elsewhere/secret", "secret");
    writeFile(dir / "session/track001/sub/file", "data");
    job.trackDir = dir / "session/track001";
    // A link may lead into either of these two directories; "elsewhere" lies beside them and is
    // the forbidden target.
    job.allowedRoots = {String(dir / "session"), String(dir / "export")};
  }
  // The name is taken below the temporary directory but the target is stored as given, so a
  // relative target is resolved from the directory that holds the link.
  void link(const std::string& target, const std::string& name) {
    ASSERT_EQ(::symlink(target.c_str(), (dir / name).c_str()), 0) << name;
  }
  // Gives the text of the refusal, or an empty string when checkLinks accepts the tree, so both
  // outcomes can be compared in one line.
  std::string refusal() {
    try {
      IsoImage::checkLinks(job);
    } catch (const Exception& e) {
      return e.message.str();
    }
    return "";
  }

  TempDir dir;
  MkisofsJob job;
};

TEST_F(IsoImageLinks, LinksIntoTheSessionAndTheExportDirectoryPass) {
  link(dir / "export/pics", "session/track001/pics");
  link(dir / "export/pics/a.jpg", "session/track001/sub/a.jpg");
  link("../sub/file", "session/track001/sub/again");
  link(dir / "session/track001", "session/track001/loop");  // a loop ends
  // The target would lie outside both roots, yet it passes: a link to nothing brings no foreign
  // file into the image.
  link(dir / "nothing-here", "session/track001/dangling");
  EXPECT_EQ(refusal(), "");
}

TEST_F(IsoImageLinks, ALinkOutOfThemFailsNamingTheLink) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // target, link
    const char* error;
  };
  const std::string out = " points outside the session and the export directory";
  // The link is named by its path below the track, also when it really lies in the export
  // directory: export/pics/evil is reported as pics/evil. "export-not" begins with the same
  // letters as the root "export" but is a different directory, so roots must be compared by whole
  // path parts. It is created below because a dangling link would pass.
  const Case cases[] = {
      {"direct", {{dir / "elsewhere/secret", "session/track001/sub/s"}}, "sub/s"},
      {"relative", {{"../../elsewhere", "session/track001/e"}}, "e"},
      {"root", {{"/", "session/track001/root"}}, "root"},
      {"through a linked export directory",
       {{dir / "export/pics", "session/track001/pics"},
        {dir / "elsewhere/secret", "export/pics/evil"}},
       "pics/evil"},
      {"export root looking like a prefix",
       {{dir / "export-not", "session/track001/x"}}, "x"},
  };
  ::mkdir((dir / "export-not").c_str(), 0700);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [target, name] : c.links) link(target, name);
    EXPECT_EQ(refusal(), "symbolic link " + std::string(c.error) + out);
    // Removes the links of this case; one left over could be the one named in the next case.
    for (const auto& [target, name] : c.links) ::unlink((dir / name).c_str());
  }
}

TEST_F(IsoImageLinks, AddMkisofsArgsChecksBeforeStarting) {
  link(dir / "elsewhere/secret", "session/track001/s");
  Log log;
  Process p(log, "true");
  EXPECT_THROW(IsoImage::addMkisofsArgs(p, job), Exception);
  // No process was started: the links are checked before mkisofs gets a chance to read through
  // them.
  EXPECT_EQ(p.processId(), -1);
}

TEST(IsoImageScan, LinesOfMkisofs) {
  struct Case {
    const char* line;
    int sectors;
    int kbytes;
    std::vector<std::string> hints;
    std::vector<int> percents;
  };
  // An extent is 2 KB, so 12345 extents make 24690 KB. Percentages are cut, not rounded: 45.67
  // reports 45, and the hint's 45.669998 is the nearest single-precision value. "300 bytes" sends
  // a hint but leaves the size at zero, and a bare number means nothing. The huge extent count is
  // held at 1073741823, whose double 2147483646 still fits an int, and a percentage stops at 100.
  const Case cases[] = {
      {" 45.67% done, estimate finish Sun Dec 20 20:36:40 2026", 0, 0,
       {"percentDone 45.669998"}, {45}},
      {"100.00% done, estimate finish Sun Dec 20 20:36:40 2026", 0, 0,
       {"percentDone 100.000000"}, {100}},
      {"12345 extents written (24 MB)", 0, 24690, {"KByte 24690"}, {}},
      {"Total extents scheduled to be written = 1647", 1647, 0, {}, {}},
      {"1647", 0, 0, {}, {}},
      {"  300 bytes", 0, 0, {"KByte 600"}, {}},
      {"Warning: -follow-links does not always work correctly; be careful.", 0, 0, {}, {}},
      {"", 0, 0, {}, {}},
      // Numbers past any disc are read as the largest a disc can mean, never overflowing.
      {"9223372036854775807 extents written", 0, 2147483646, {"KByte 2147483646"}, {}},
      {"99999999999999999999999999999999999999999999.5% done", 0, 0, {"percentDone 100.000000"},
       {100}},
  };
  Log log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RecordingProgress progress;
    ImageSize size;
    IsoImage::scanLine(log, c.line, size, progress);
    // Every line is passed on unchanged, whether or not a number was found in it, even an empty
    // one.
    EXPECT_THAT(progress.lines, ElementsAre(c.line));
    EXPECT_EQ(size.sectors, c.sectors);
    EXPECT_EQ(size.kbytes, c.kbytes);
    EXPECT_EQ(progress.hints, c.hints);
    EXPECT_EQ(progress.percents, c.percents);
  }
}

// genisoimage 1.1.11's messages for what it leaves out, as it prints them (run as root and
// as an unprivileged user); a directory counts with every file below it.
TEST(IsoImageOmissions, MessagesOfMkisofsNameWhatIsLeftOut) {
  TempDir dir;
  // Below g this makes three things that count: the empty directory, z.txt and h/i/deep.txt.
  // Leaving out g therefore reports 3, leaving out h reports 1.
  ASSERT_EQ(::system(("mkdir -p '" + dir.path() + "/a/b/c/d/e/f/g/h/i' '" + dir.path() +
                      "/a/b/c/d/e/f/g/empty' && touch '" + dir.path() + "/a/b/c/d/e/f/g/z.txt' '" +
                      dir.path() + "/a/b/c/d/e/f/g/h/i/deep.txt'")
                         .c_str()),
            0);
  struct Case {
    std::vector<std::string> lines;
    std::string failure;  // empty: nothing left out
  };
  // Directories count through the files below them, and an empty one counts as one. "empty" is
  // named first since it sorts before "h" and "z.txt". A path that is not in the tree counts once,
  // as itself, and a path reported twice is still one file: three lines about dangling and gone
  // give 2. The program name before a message may be missing, and lines that name no omission are
  // ignored.
  const Case cases[] = {
      {{"genisoimage: Directories too deep for './a/b/c/d/e/f/g' (7) max is 6; ignored - continuing.",
        "genisoimage: To include the complete directory tree,",
        "genisoimage: use Rock Ridge extensions via -R or -r,"},
       "mkisofs would leave out 3 files: first a/b/c/d/e/f/g/empty (directories too deep)"},
      {{"genisoimage: Directories too deep for './a/b/c/d/e/f/g/h' (8) max is 6; ignored - continuing."},
       "mkisofs would leave out 1 file: a/b/c/d/e/f/g/h/i/deep.txt (directories too deep)"},
      {{"genisoimage: Permission denied. File ./unread.txt is not readable - ignoring"},
       "mkisofs would leave out 1 file: unread.txt (not readable)"},
      {{"genisoimage: Permission denied. Unable to open directory ./noread"},
       "mkisofs would leave out 1 file: noread (not readable)"},
      // A link to nothing, in the two forms mkisofs has; each is said twice.
      {{"genisoimage: No such file or directory. Unable to stat file ./dangling - ignoring and continuing.",
        "genisoimage: No such file or directory. Unable to stat file ./dangling - ignoring and continuing.",
        "genisoimage: No such file or directory. File ./gone is not readable - ignoring"},
       "mkisofs would leave out 2 files: first dangling (not found)"},
      {{"Unknown file type (unknown) ./sock - ignoring and continuing."},
       "mkisofs would leave out 1 file: sock (of a type mkisofs cannot write)"},
      {{"Symlink ./x ignored - continuing."}, "mkisofs would leave out 1 file: x (link ignored)"},
      {{"genisoimage: Unable to generate unique name for file ./LONGNAME.TXT"},
       "mkisofs would leave out 1 file: LONGNAME.TXT (no unique ISO 9660 name)"},
      {{"Warning: -follow-links does not always work correctly; be careful.", "Scanning ./a",
        "Using ABC000.TXT;1 for  /abc.txt (ABC.TXT)",
        "Total extents scheduled to be written = 183", "genisoimage: Uh oh, something else"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.front());
    // The tree is needed because a message names only the directory, while the files below it have
    // to be counted on disk.
    Omissions omissions(String(dir.path()));
    for (const std::string& line : c.lines) omissions.scan(line.c_str());
    std::optional<String> failure = omissions.failure();
    EXPECT_EQ(failure ? failure->str() : "", c.failure);
  }
}

TEST(IsoImageOmissions, JolietNamesThatDoNotConvertAreNamed) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/caf\xE9").c_str(), 0700), 0);
  // In UTF-8 the byte E9 must be followed by two continuation bytes, so neither this name nor its
  // directory's is valid. A \x escape takes in all hex digits that follow, so a letter from a to f
  // right after one would become part of it.
  writeFile(dir.path() + "/caf\xE9/r\xE9sum\xE9.txt", "cv");
  writeFile(dir.path() + "/caf\xC3\xA9.txt", "fine in both");
  writeFile(dir.path() + "/ctl\x01.txt", "a control byte");
  MkisofsJob job;
  job.trackDir = String(dir.path());
  job.options.joliet = true;
  job.mkisofsArgs = "-input-charset utf-8";
  Omissions utf8(job.trackDir);
  IsoImage::checkJolietNames(job, utf8);
  ASSERT_TRUE(utf8.failure());
  // The directory's name does not convert either, but only the file below it is counted. Bytes
  // that are not valid are shown as \xE9, and the control byte in ctl\x01.txt is accepted.
  EXPECT_EQ(utf8.failure()->str(),
            "mkisofs would leave out 1 file: caf\\xE9/r\\xE9sum\\xE9.txt (name not valid for "
            "Joliet in utf-8)");
  // Every byte is a character of ISO 8859-1, the set the server writes single bytes in.
  job.mkisofsArgs = "";
  Omissions latin1(job.trackDir);
  IsoImage::checkJolietNames(job, latin1);
  EXPECT_FALSE(latin1.failure());
  // Without Joliet the names are not converted at all.
  job.mkisofsArgs = "-input-charset utf-8";
  // The character set is the one that failed above, so the Joliet option alone makes the
  // difference.
  job.options.joliet = false;
  Omissions none(job.trackDir);
  IsoImage::checkJolietNames(job, none);
  EXPECT_FALSE(none.failure());
}

TEST(IsoImageScan, ExtentsWrittenIsLoggedInMegabytes) {
  LogCapture log(3);
  RecordingProgress progress;
  ImageSize size;
  IsoImage::scanLine(log, "12345 extents written (24 MB)", size, progress);
  // 12345 extents are 24690 KB, which is 24 whole megabytes; the client's hint carries kilobytes
  // instead.
  EXPECT_THAT(log.text(), HasSubstr("mkisofs extentsWritten = 24 MB"));
}

// The image step with the real mkisofs (and stand-ins for its failures).
class IsoImageRun : public ::testing::Test {
 protected:
  IsoImageRun() : log(4) {
    ::mkdir((dir / "track001").c_str(), 0700);
    ::mkdir((dir / "track001/docs").c_str(), 0700);
    writeFile(dir / "track001/docs/readme.txt", "hello from the session\n");
    // 300000 bytes fill 147 sectors of 2048 bytes, which together with the 16 reserved sectors at
    // the start of an ISO image puts any complete image above 150 sectors.
    writeFile(dir / "track001/big.bin", std::string(300000, 'x'));
    job.trackDir = dir / "track001";
    job.allowedRoots = {String(dir.path())};
    job.imageFile = dir / "cdimage0.iso";
    job.userName = "anna";
    job.commandStart = ::time(nullptr);
    job.childLog = dir / "child.log";
    job.mkisofsPath = "mkisofs";
    job.mkisofsArgs = "-input-charset utf-8";
  }

  // Replaces mkisofs for this job by a shell script. It is placed beside the track directory, not
  // in it, so it never becomes part of the image.
  void standIn(const std::string& script) {
    writeFile(dir / "mkisofs", "#!/bin/sh\n" + script);
    ::chmod((dir / "mkisofs").c_str(), 0755);
    job.mkisofsPath = String(dir / "mkisofs");
  }
  LogCapture log;
  TempDir dir;
  MkisofsJob job;
  RecordingProgress progress;
};

TEST_F(IsoImageRun, OnTheFlyMeasuresTheImage) {
  ImageSize size = IsoImage::run_mkisofs(log, job, progress);
  // Asks mkisofs itself for the size with the same options that change the layout; messages are
  // thrown away so that atoi sees just the number.
  int expected = std::atoi(
      commandOutput("cd " + job.trackDir.str() + " && mkisofs -print-size -quiet -input-charset " +
                "utf-8 -joliet -follow-links -full-iso9660-filenames -rational-rock . " +
                "2>/dev/null")
          .c_str());
  // atoi gives 0 when the command fails, and this keeps a comparison of 0 with 0 from passing.
  EXPECT_GT(expected, 150);
  EXPECT_EQ(size.sectors, expected);
  EXPECT_EQ(progress.state, DriveState::CreatingImage);
  // On the fly the step only measures; writing a file here would defeat the mode.
  EXPECT_FALSE(exists(dir / "cdimage0.iso"));

  // A further session on a CD is as large, wherever on the disc it starts.
  job.options.hideContents = true;  // no "-M": nothing to merge here
  job.lastSessionStart = 0;
  job.nextWritableAddress = 11400;
  EXPECT_EQ(IsoImage::run_mkisofs(log, job, progress).sectors, expected);
}

TEST_F(IsoImageRun, ImageFileHoldsTheTree) {
  job.imageOnTheFly = false;
  ImageSize size = IsoImage::run_mkisofs(log, job, progress);
  struct stat st;
  ASSERT_EQ(::stat(job.imageFile.c_str(), &st), 0);
  // The size comes from mkisofs's own messages and is checked against the file; an image is made
  // of whole 2 KB sectors, so the division leaves no remainder.
  EXPECT_EQ(size.kbytes, st.st_size / 1024);
  // Starting from a String makes both plus signs join text; a literal plus an int would only move
  // a pointer.
  EXPECT_THAT(progress.hints, ::testing::Contains(emptyString + "KByte " + size.kbytes));
  // "-R" reads the Rock Ridge names, so the file is found under its lower-case name.
  EXPECT_EQ(commandOutput("isoinfo -R -i " + job.imageFile.str() + " -x /docs/readme.txt"),
            "hello from the session\n");
  EXPECT_THAT(commandOutput("isoinfo -R -l -i " + job.imageFile.str()), HasSubstr("big.bin"));
  EXPECT_THAT(progress.lines, ::testing::Contains(HasSubstr("extents written")));
}

// The real mkisofs leaves out a tree deeper than ISO 9660 allows and ends with success: the
// image step fails, whether it measures the image or writes the image file.
TEST_F(IsoImageRun, TreeTooDeepWithoutRockRidgeFails) {
  ASSERT_EQ(::system(("mkdir -p '" + job.trackDir.str() + "/1/2/3/4/5/6/7/8/9/10' && echo deep > '" +
                      job.trackDir.str() + "/1/2/3/4/5/6/7/8/9/10/deep.txt'")
                         .c_str()),
            0);
  job.options.rockRidge = false;
  for (bool onTheFly : {true, false}) {
    SCOPED_TRACE(onTheFly);
    job.imageOnTheFly = onTheFly;
    try {
      IsoImage::run_mkisofs(log, job, progress);
      // Reached only when nothing was thrown; without it, a run that wrongly succeeds would pass
      // unnoticed.
      ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message.str(),
                "mkisofs would leave out 1 file: 1/2/3/4/5/6/7/8/9/10/deep.txt (directories too deep)");
    }
  }
  // The same tree now succeeds, which shows that depth without Rock Ridge was the sole reason for
  // the failure.
  job.options.rockRidge = true;
  job.imageOnTheFly = true;
  EXPECT_GT(IsoImage::run_mkisofs(log, job, progress).sectors, 150);
}

TEST_F(IsoImageRun, Failures) {
  // A failing mkisofs is named by its last message (progress lines are none), shown as a
  // reply may carry it.
  const struct {
    const char* script;
    const char* error;
  } exits[] = {
      {"echo 'mkisofs: no space' >&2\nexit 1\n", "can't make CD-image: mkisofs: no space"},
      {"echo 'mkisofs: bad' >&2\necho ' 12.50% done, estimate finish' >&2\nexit 255\n",
       "can't make CD-image: mkisofs: bad"},
      {"printf 'mkisofs: \\001odd\\n' >&2\nexit 1\n", "can't make CD-image: mkisofs: \\x01odd"},
      {"exit 1\n", "can't make CD-image"},
  };
  for (const auto& c : exits) {
    SCOPED_TRACE(c.script);
    standIn(c.script);
    try {
      IsoImage::run_mkisofs(log, job, progress);
      ADD_FAILURE() << "no failure";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message.str(), c.error);
    }
  }
  // The progress object is shared by all the runs above, so the line from the first script is
  // still there.
  EXPECT_THAT(progress.lines, ::testing::Contains("mkisofs: no space"));

  // exec lets sleep take the place of the shell, so ending the child ends the sleep as well and no
  // second process keeps its output open.
  standIn("echo started >&2\nexec sleep 30\n");
  try {
    // The limit of 1 runs out long before the sleep of 30 does, and after a first line has already
    // been read.
    IsoImage::run_mkisofs(log, job, progress, 1);
    ADD_FAILURE() << "no failure";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "mkisofs timeout");
  }
}

}  // namespace
