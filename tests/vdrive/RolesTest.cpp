// cdrdao-dummy, growisofs-dummy, dvd+rw-format-dummy, the -isosize copy and Kilncheck-dummy,
// each run with the command lines the daemon builds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "VdriveTestSupport.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Builds a directory `name` under the scratch directory holding a one-line `name`.txt and a
// `name`.bin of `bytes` bytes, and returns its path. The content depends only on the arguments, so
// results can be compared byte for byte.
std::string tree(const Vdrive& vd, const std::string& name, size_t bytes) {
  std::string dir = vd.scratch() / name;
  ::mkdir(dir.c_str(), 0755);
  writeFile(dir + "/" + name + ".txt", "file of " + name + "\n");
  std::string big;
  // The i / 1021 term keeps sectors distinct. i * 29 alone repeats every 256 bytes, which would
  // make all 2048-byte sectors identical and hide a misplaced one. At i = 1021 the sum is 29609 +
  // 1 = 29610, stored as 170.
  for (size_t i = 0; i < bytes; ++i) big += static_cast<char>((i * 29 + i / 1021) & 0xFF);
  writeFile(dir + "/" + name + ".bin", big);
  return dir;
}

// The mkisofs arguments the daemon gives growisofs for a data tree, run in that tree.
std::string growisofs(const std::string& dir, const std::string& mode) {
  // The `cd` makes the closing "." mean the tree, and because that comes last a test can append
  // further options to the returned string. The quotes keep the -p value, which contains a blank,
  // one argument.
  return "cd '" + dir + "' && growisofs-dummy " + mode +
         " /dev/scd0 -follow-links -full-iso9660-filenames -rational-rock -verbose -gui -p 'Org: "
         "x' .";
}

}  // namespace

// The steps share one pair of drives and depend on their order: the simulation must leave the
// writer's disc blank for the real copy, and the real copy must fill it for the refusal at the
// end.
TEST(CdrdaoDummy, CopiesTheMasterAndPrintsItsTrackTable) {
  Vdrive vd(Vdrive::Autoload::off);
  std::string master = vd.scratch() / "master.iso";
  // makeIso returns -1 when genisoimage fails, so the assertion below ends the test before a bad
  // size reaches the arithmetic.
  int64_t sectors = makeIso(vd, tree(vd, "m", 2500000), master);
  ASSERT_GT(sectors, 0);
  vd.insert("0,1,0", "CD-R", master);
  vd.insert("0,0,0", "CD-R");
  const std::vector<std::string> copy = {"copy", "-n", "--on-the-fly",    "--speed", "8",
                                         "-v",   "2",  "--source-device", "0,1,0",   "--device",
                                         "0,0,0"};

  std::vector<std::string> simulate = copy;
  // Position 3 lies between "--on-the-fly" and "--speed"; one place further would part "--speed"
  // from its value "8".
  simulate.insert(simulate.begin() + 3, "--simulate");
  ToolRun sim = vd.run("cdrdao-dummy", simulate);
  ASSERT_EQ(sim.status, 0) << sim.output;
  EXPECT_THAT(vd.status(), HasSubstr("tray closed, CD-R of 359849 blocks, blank"));

  ToolRun r = vd.run("cdrdao-dummy", copy);
  ASSERT_EQ(r.status, 0) << r.output;
  char table[128];
  // A CD plays 75 sectors a second, so 4500 a minute. With 1300 sectors the length reads 00:17:25(
  // 1300): 1300 / 75 is 17 seconds, with 25 sectors left over.
  std::snprintf(table, sizeof table,
                " 1     DATA    4      00:00:00(     0)     %02lld:%02lld:%02lld(%6lld)",
                static_cast<long long>(sectors / 4500), static_cast<long long>(sectors / 75 % 60),
                static_cast<long long>(sectors % 75), static_cast<long long>(sectors));
  EXPECT_TRUE(hasLine(r.output, table)) << r.output;
  int first = -1, track = -1;
  for (const std::string& line : linesOf(r.output)) {
    // Both numbers must convert for a result of 2. Leaving the loop at once matters, since a later
    // line that merely starts with a number would overwrite `first`.
    if (std::sscanf(line.c_str(), "%d DATA %d", &first, &track) == 2) break;
  }
  EXPECT_EQ(first, 1);
  // The multiplication binds before the shift, so this is the byte count cut down to whole
  // megabytes: 1300 sectors are 2662400 bytes, giving 2.
  std::string mb = std::to_string(sectors * 2048 >> 20);
  EXPECT_TRUE(hasLine(r.output, "Wrote 1 of " + mb + " MB (Buffer 100%)."));
  EXPECT_TRUE(hasLine(r.output, "Wrote " + mb + " of " + mb + " MB (Buffer 100%)."));
  // Only the master's length is compared; anything the disc image holds beyond it is not looked
  // at.
  EXPECT_EQ(bytesOf(vd.discImage("0,0,0"), 0, sectors * 2048), readFile(master));
  EXPECT_THAT(vd.status(), HasSubstr("session 1: 0-" + std::to_string(sectors) + " closed"));

  // The writer's disc is no longer blank: a second copy onto it is refused.
  ToolRun again = vd.run("cdrdao-dummy", copy);
  EXPECT_NE(again.status, 0);
  EXPECT_THAT(again.output, HasSubstr("ERROR: Medium in recorder is not empty."));
}

TEST(CdrdaoDummy, AudioMasterComesAcrossTrackByTrack) {
  Vdrive vd(Vdrive::Autoload::off);
  std::string dir = vd.scratch() / "cd";
  ::mkdir(dir.c_str(), 0755);
  writeFile(dir + "/01.wav", wavFile(2352 * 40, 5));
  // An audio sector holds 2352 bytes, so the 8 extra bytes start an eleventh sector. The table
  // below therefore gives track 2 a length of 11, starting at sector 40 where track 1 ends.
  writeFile(dir + "/02.wav", wavFile(2352 * 10 + 8, 6));
  vd.insert("0,1,0", "CD-R", dir);
  vd.insert("0,0,0", "CD-R");
  ToolRun r = vd.run("cdrdao-dummy", {"copy", "-n", "--on-the-fly", "--speed", "4", "-v", "2",
                                      "--source-device", "0,1,0", "--device", "0,0,0"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(hasLine(r.output, " 1     AUDIO   0      00:00:00(     0)     00:00:40(    40)"));
  EXPECT_TRUE(hasLine(r.output, " 2     AUDIO   0      00:00:40(    40)     00:00:11(    11)"));
  int a, b;
  for (const std::string& line : linesOf(r.output)) {
    // An AUDIO line converts its leading number and then fails to match "DATA", giving 1; a 2
    // would mean that an audio track was listed as data.
    EXPECT_NE(std::sscanf(line.c_str(), "%d DATA %d", &a, &b), 2) << line;
  }
  vd.eject("0,0,0");
  EXPECT_EQ(readFile(vd.trayDisc(1, true) + "/track-01.wav"), readFile(dir + "/01.wav"));
  // The whole files must match, headers included, so the rounding up to 11 sectors must not show
  // in the length of the track read back.
  EXPECT_EQ(readFile(vd.trayDisc(1, true) + "/track-02.wav"), readFile(dir + "/02.wav"));
}

TEST(CdrecordDummy, IsosizeCopiesTheReadersMedium) {
  Vdrive vd(Vdrive::Autoload::off);
  std::string master = vd.scratch() / "master.iso";
  int64_t sectors = makeIso(vd, tree(vd, "m", 700000), master);
  vd.insert("0,1,0", "CD-R", master);
  vd.insert("0,0,0", "CD-R");
  ToolRun r = vd.run("cdrecord-dummy", {"dev=0,0,0", "gracetime=2", "-multi", "speed=8", "-v",
                                        "-isosize", "/dev/scd1"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(hasLine(r.output, "Track 01: data     1 MB"));
  EXPECT_EQ(bytesOf(vd.discImage("0,0,0"), 0, sectors * 2048), readFile(master));

  // An empty reader: nothing to copy.
  vd.take("0,1,0");
  // A fresh blank in the writer leaves the empty reader as the reason for the failure.
  vd.insert("0,0,0", "CD-R");
  ToolRun empty = vd.run("cdrecord-dummy", {"dev=0,0,0", "-isosize", "/dev/scd1"});
  EXPECT_NE(empty.status, 0);
  EXPECT_THAT(empty.output, HasSubstr("Cannot open '/dev/scd1'"));
}

// One disc is carried through the whole test: blank, dry run, first session, added session, then
// overwritten. Each step relies on the state that the one before it left.
TEST(GrowisofsDummy, WritesSessionsOfADvdPlusRw) {
  Vdrive vd(Vdrive::Autoload::off);
  vd.insert("0", "DVD+RW");
  std::string one = tree(vd, "one", 1200000), two = tree(vd, "two", 100);

  ToolRun version = vd.run("growisofs-dummy", {"--version"});
  EXPECT_TRUE(
      std::regex_search(version.output, std::regex("^\\* growisofs by .*, version 7\\.1,")));

  // A blank disc has no session to add to: -M fails, as the daemon expects before it retries
  // with -Z.
  ToolRun merge = vd.shell(growisofs(one, "-M"));
  EXPECT_EQ(merge.status, 1);
  EXPECT_TRUE(hasLine(merge.output, ":-( /dev/scd0: no previous session found"));

  ToolRun dry = vd.shell(growisofs(one, "-Z") + " -dry-run");
  ASSERT_EQ(dry.status, 0) << dry.output;
  EXPECT_TRUE(hasLine(dry.output, "Executing 'mkisofs "));
  // The dry run prints the mkisofs command but must leave the disc blank, so that the next -Z
  // starts on an unwritten medium.
  EXPECT_THAT(vd.status(), HasSubstr("DVD+RW of 2295104 blocks, blank"));

  ToolRun z = vd.shell(growisofs(one, "-Z") + " -use-the-force-luke");
  ASSERT_EQ(z.status, 0) << z.output;
  EXPECT_TRUE(hasLine(z.output, "Executing 'mkisofs -follow-links"));
  EXPECT_THAT(z.output, HasSubstr("| builtin_dd of=/dev/scd0 obs=32k seek=0'"));
  EXPECT_TRUE(
      std::regex_search(z.output, std::regex("\n *[0-9]+ extents written \\([0-9]+ MB\\)")));

  ToolRun m = vd.shell(growisofs(two, "-M"));
  ASSERT_EQ(m.status, 0) << m.output;
  int last = -1, next = -1;
  for (const std::string& line : linesOf(m.output)) {
    // Only a merge passes -C, with the start of the last session and the next writable sector. In
    // "-C 0,784", for example, the first session starts at 0 and the new one goes to 784.
    if (std::sscanf(line.c_str(), "Executing 'mkisofs -C %d,%d", &last, &next) == 2) break;
  }
  EXPECT_EQ(last, 0);
  EXPECT_GT(next, 0);
  // Writing goes in 32k blocks, which are 16 sectors of 2048 bytes, so a new session has to start
  // on a multiple of 16.
  EXPECT_EQ(next % 16, 0);
  // The disc reads as one file system holding both sessions' files.
  ToolRun list = vd.shell("isoinfo -R -l -i '" + vd.discImage() + "'");
  EXPECT_THAT(list.output, HasSubstr("one.txt"));
  EXPECT_THAT(list.output, HasSubstr("two.txt"));
  // The pipeline's status is that of cmp, so "same" is printed only if the first session's file is
  // still intact when read through the merged file system.
  ToolRun x = vd.shell("isoinfo -R -x /one.bin -i '" + vd.discImage() + "' | cmp - '" + one +
                       "/one.bin' && echo same");
  EXPECT_THAT(x.output, HasSubstr("same"));
  ToolRun ms = vd.run("cdrecord-dummy", {"dev=0,0,0", "-msinfo"});
  EXPECT_TRUE(hasLine(ms.output, "0,")) << ms.output;

  // The daemon's fast blank of a DVD+RW: an empty file system from an empty directory.
  std::string empty = vd.scratch() / "blank";
  ::mkdir(empty.c_str(), 0755);
  ToolRun blank = vd.run("growisofs-dummy", {"-Z", "/dev/scd0", empty, "-use-the-force-luke"});
  ASSERT_EQ(blank.status, 0) << blank.output;
  ToolRun none = vd.shell("isoinfo -R -l -i '" + vd.discImage() + "'");
  // The overwritten disc is not blank: it holds a single session whose file system lists neither
  // of the earlier trees.
  EXPECT_THAT(none.output, Not(HasSubstr("one.txt")));
  EXPECT_THAT(none.output, Not(HasSubstr("two.txt")));
  EXPECT_THAT(vd.status(), HasSubstr("session 1: 0-"));
  EXPECT_THAT(vd.status(), Not(HasSubstr("session 2")));
}

// "/dev/scd0=file" writes a ready image instead of running mkisofs on a tree. The test checks the
// progress lines and the bytes written, then blanking with zeros, then the error lines.
TEST(GrowisofsDummy, ImageFilesZerosAndFailures) {
  Vdrive vd(Vdrive::Autoload::off);
  vd.insert("0", "DVD+RW");
  std::string iso = vd.scratch() / "x.iso";
  int64_t sectors = makeIso(vd, tree(vd, "img", 3000000), iso);

  ToolRun r = vd.run("growisofs-dummy", {"-Z", "/dev/scd0=" + iso});
  ASSERT_EQ(r.status, 0) << r.output;
  long long done = 0, total = 0;
  bool progress = false;
  for (const std::string& line : linesOf(r.output)) {
    if (std::sscanf(line.c_str(), "%lld/%lld", &done, &total) == 2) {
      progress = true;
      // regex_match has to cover the entire line, so stray text at either end fails. A fitting
      // start is "1048576/3407872 (30.8%) @1.0x, remaining 0:02".
      EXPECT_TRUE(std::regex_match(
          line,
          std::regex(" *[0-9]+/[0-9]+ \\( *[0-9]+\\.[0-9]%\\) @[0-9.]+x, remaining [0-9]+:[0-9]{2}"
                     " RBU +[0-9]+\\.[0-9]% UBU +[0-9]+\\.[0-9]%")))
          << line;
    }
  }
  EXPECT_TRUE(progress);
  // The loop runs on without a break, so the numbers come from the last progress line, which must
  // show the work complete.
  EXPECT_EQ(done, total);
  EXPECT_EQ(total, sectors * 2048);
  EXPECT_EQ(bytesOf(vd.discImage(), 0, sectors * 2048), readFile(iso));

  // Zeros over the whole disc blank it.
  ToolRun zero = vd.run("growisofs-dummy", {"-Z", "/dev/scd0=/dev/zero", "-use-the-force-luke"});
  ASSERT_EQ(zero.status, 0) << zero.output;
  // The total is the full capacity: 2295104 blocks of 2048 bytes are 4700372992 bytes.
  EXPECT_TRUE(
      std::regex_search(zero.output, std::regex("\n +4700372992/4700372992 \\(100\\.0%\\)")));
  EXPECT_THAT(vd.status(), HasSubstr("DVD+RW of 2295104 blocks, blank"));

  // `setup` is a control command run before the tool, or empty for none; `line` is the start of an
  // expected output line. The cases run in order on one drive that is not reset in between, so the
  // CD-RW inserted by the last one would get in the way of cases placed after it.
  struct Case {
    const char* what;
    std::vector<std::string> setup;
    std::vector<std::string> args;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"unknown device",
       {},
       {"-Z", "/dev/scd7=" + iso},
       ":-( unable to open64(\"/dev/scd7\",O_RDONLY)"},
      {"unable-to-open fault",
       {"fault", "0", "unable-to-open"},
       {"-Z", "/dev/scd0=" + iso},
       ":-( unable to open64(\"/dev/scd0\",O_RDONLY): No such file or directory"},
      {"sense fault",
       {"fault", "0", "sense", "3", "0x0C", "0x00", "write", "error"},
       {"-Z", "/dev/scd0=" + iso},
       ":-[ SENSE KEY=3/0C/00: write error"},
      {"a CD in the drive",
       {"insert", "0", "CD-RW"},
       {"-Z", "/dev/scd0=" + iso},
       ":-( /dev/scd0: media is not recognized as recordable DVD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.setup.empty()) {
      ASSERT_EQ(vd.control(c.setup).status, 0);
    }
    ToolRun f = vd.run("growisofs-dummy", c.args);
    EXPECT_NE(f.status, 0);
    EXPECT_TRUE(hasLine(f.output, c.line)) << f.output;
  }
}

TEST(DvdFormatDummy, FormatsADvdPlusRwOnly) {
  Vdrive vd(Vdrive::Autoload::off);
  ToolRun help = vd.run("dvd+rw-format-dummy", {"-help"});
  // \xC2\xB1 is the plus-minus sign in UTF-8. A hex escape swallows every hex digit that follows,
  // and here the "R" ends it.
  EXPECT_TRUE(hasLine(help.output, "* BD/DVD\xC2\xB1RW/-RAM format utility"));

  vd.insert("0", "DVD+RW");
  std::string iso = vd.scratch() / "x.iso";
  writeFile(iso, std::string(2048 * 64, 'z'));
  // The disc must hold data first, or the blank state checked after formatting would prove
  // nothing.
  ASSERT_EQ(vd.run("growisofs-dummy", {"-Z", "/dev/scd0=" + iso}).status, 0);
  ToolRun r = vd.run("dvd+rw-format-dummy", {"/dev/scd0"});
  ASSERT_EQ(r.status, 0) << r.output;
  // sscanf leaves `last` alone on lines that do not match, so after the loop it holds the final
  // percentage, or -1 if there was none.
  float last = -1;
  for (const std::string& line : linesOf(r.output))
    std::sscanf(line.c_str(), "* formatting %f", &last);
  EXPECT_EQ(last, 100.0f);
  EXPECT_THAT(vd.status(), HasSubstr("DVD+RW of 2295104 blocks, blank (formatted)"));
  // fileSize gives -1 for a file that does not exist, so both a removed and an emptied disc image
  // pass.
  EXPECT_LE(fileSize(vd.discImage()), 0);

  vd.insert("0", "CD-RW");
  ToolRun cd = vd.run("dvd+rw-format-dummy", {"/dev/scd0"});
  EXPECT_NE(cd.status, 0);
  EXPECT_THAT(cd.output, HasSubstr(":-( mounted media doesn't appear to be DVD"));
}

// Kilncheck-dummy runs the Kilncheck beside it with drives replaced by their disc images.
TEST(KilncheckDummy, RunsTheVerifierBesideItOnTheDiscImage) {
  Vdrive vd(Vdrive::Autoload::off);
  vd.insert("0,0,0", "CD-R");
  vd.insert("0,1,0", "CD-R");
  std::string bin = vd.scratch() / "bin";
  ::mkdir(bin.c_str(), 0755);
  // The link puts the program under the name Kilncheck-dummy into a directory of the test's own,
  // where the test decides whether a Kilncheck lies beside it. The run without one has to come
  // before the script is written.
  ASSERT_EQ(::symlink(Vdrive::tool("kiln-vdrive").c_str(), (bin + "/Kilncheck-dummy").c_str()), 0);

  ToolRun missing = vd.run(bin + "/Kilncheck-dummy", {"maxSpeed=4", "/tmp/source", "/dev/scd0"});
  EXPECT_NE(missing.status, 0);
  EXPECT_THAT(missing.output, HasSubstr("Kilncheck is missing"));

  writeFile(bin + "/Kilncheck", "#!/bin/sh\nfor a in \"$@\"; do echo \"arg $a\"; done\nexit 3\n");
  ::chmod((bin + "/Kilncheck").c_str(), 0755);
  ToolRun r = vd.run(bin + "/Kilncheck-dummy", {"maxSpeed=4", "/dev/scd1", "/dev/scd0"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.output, "arg maxSpeed=4\narg " + vd.discImage("0,1,0") + "\narg " +
                          vd.discImage("0,0,0") + "\n");
  // A path that is no drive goes through unchanged, while a drive given as "0,0,0" is replaced
  // just as /dev/scd0 is. The variable hides the helper tree() from here on.
  ToolRun tree = vd.run(bin + "/Kilncheck-dummy", {"/some/tree", "0,0,0"});
  EXPECT_EQ(tree.output, "arg /some/tree\narg " + vd.discImage("0,0,0") + "\n");
}
