// cdrecord-dummy run with the command lines the daemon builds, its output compared with the
// forms the daemon parses, and the disc image opened afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "VdriveTestSupport.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A directory with a few files, one larger than a megabyte so that progress lines appear.
std::string makeTree(const Vdrive& vd, const std::string& name, const std::string& file,
                     size_t bigBytes) {
  // The path carries no quotes or escapes of its own, so callers that hand it to a shell put it in
  // single quotes.
  std::string dir = vd.scratch() / name;
  ::mkdir(dir.c_str(), 0755);
  writeFile(dir + "/" + file, "contents of " + file + "\n");
  std::string big;
  // The pattern has to tell places in the file apart. With i * 13 alone each 2048-byte sector
  // would be the same, since 13 * 2048 is a multiple of 256; i / 4099 shifts the values by one
  // every 4099 bytes, a step that does not line up with sectors. A sector written to the wrong
  // place can then show up in a byte comparison.
  for (size_t i = 0; i < bigBytes; ++i) big += static_cast<char>((i * 13 + i / 4099) & 0xFF);
  writeFile(dir + "/" + name + ".bin", big);
  return dir;
}

// Builds a command line for Vdrive::shell, not for run: the image comes in by redirection, which
// needs a shell. The track is read from stdin, so its length is given as tsize, in 2048-byte
// sectors. `extra` stands before -data because options such as padsize apply to the track that
// follows them. With -multi the session stays open, so a further one can be appended.
std::string write(const std::string& image, int64_t sectors, const std::string& extra = "") {
  return "cdrecord-dummy dev=0,0,0 gracetime=2 -multi speed=8 -v tsize=" + std::to_string(sectors) +
         "s -waiti " + extra + " -data - < '" + image + "'";
}

}  // namespace

// Asks for version, help, bus scan and inquiry without putting in a disc first, and compares whole
// strings, blanks and tabs included, because a parser may depend on them.
TEST(CdrecordDummy, SelfReportsAndBusScanHaveTheParsedShapes) {
  Vdrive vd;
  ToolRun version = vd.run("cdrecord-dummy", {"-version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(hasLine(version.output,
                      "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01"));

  ToolRun help = vd.run("cdrecord-dummy", {"-help"});
  EXPECT_THAT(help.output,
              HasSubstr("\tgracetime=#\tset the grace time before starting to write to #."));

  ToolRun scan = vd.run("cdrecord-dummy", {"-scanbus"});
  EXPECT_EQ(scan.status, 0);
  // The names are padded to the fixed widths of the SCSI inquiry fields: 8 characters for the
  // vendor, 16 for the product, 4 for the revision. 'DVD+RW VD-100' has 13 characters, so three
  // blanks follow.
  EXPECT_THAT(scan.output,
              HasSubstr("\t0,0,0\t  0) 'KILN    ' 'DVD+RW VD-100   ' '1.00' Removable CD-ROM\n"));
  EXPECT_THAT(scan.output,
              HasSubstr("\t0,1,0\t  1) 'KILN    ' 'DVD-ROM VD-200  ' '1.00' Removable CD-ROM\n"));
  // An address where no device answers is still listed, with a star in place of the names.
  EXPECT_THAT(scan.output, HasSubstr("\t0,2,0\t  2) *\n"));

  ToolRun inq = vd.run("cdrecord-dummy", {"dev=0,0,0", "-inq"});
  EXPECT_EQ(inq.status, 0);
  EXPECT_THAT(inq.output, HasSubstr("Vendor_info    : 'KILN    '\n"
                                    "Identifikation : 'DVD+RW VD-100   '\n"
                                    "Revision       : '1.00'\n"));

  // The scan above showed devices on bus 0; an address on bus 1 has to fail with a status other
  // than 0, unlike a drive that is there but not ready.
  ToolRun unknown = vd.run("cdrecord-dummy", {"dev=1,0,0", "-inq"});
  EXPECT_NE(unknown.status, 0);
  EXPECT_THAT(unknown.output, HasSubstr("Cannot open SCSI driver"));
}

// What TEST UNIT READY answers in `-inq -V` for each state of the drive.
TEST(CdrecordDummy, TestUnitReadyReportsTrayAndMedium) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> setup;  // control commands
    const char* senseLine;                        // nullptr: finished cleanly
  };
  const std::vector<Case> cases = {
      {"loaded", {{"insert", "0", "CD-R"}}, nullptr},
      {"tray open",
       {{"insert", "0", "CD-R"}, {"eject", "0"}},
       "Sense Code: 0x3A Qual 0x02 (medium not present - tray open)"},
      {"no disc",
       {{"insert", "0", "CD-R"}, {"fault", "0", "no-disc"}},
       "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed)"},
      {"becoming ready",
       {{"insert", "0", "CD-R"}, {"fault", "0", "becoming-ready", "2"}},
       "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own drive, so no fault or tray state carries over. Autoload is off
    // because a blank that comes in by itself would hide the states without a disc.
    Vdrive vd(Vdrive::Autoload::off);
    for (const auto& args : c.setup) ASSERT_EQ(vd.control(args).status, 0);
    ToolRun r = vd.run("cdrecord-dummy", {"dev=0,0,0", "-inq", "-V"});
    // The status is 0 even when the drive is not ready: the inquiry itself worked, and the state
    // of the tray has to be read from the text.
    EXPECT_EQ(r.status, 0);
    // Cuts off the output before the command under test, so that the line numbers below count from
    // its heading. If the heading is absent, find returns npos and substr throws, which ends the
    // test as failed.
    std::string tur = r.output.substr(r.output.find("Executing 'test unit ready'"));
    std::vector<std::string> lines = linesOf(tur);
    // Must be an ASSERT: lines[1] and lines[2] are read below and would lie outside a shorter
    // vector.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "CDB:  00 00 00 00 00 00");
    if (c.senseLine) {
      EXPECT_THAT(tur, HasSubstr(c.senseLine));
      // The three states that are not ready share this status and sense key. Just the code and
      // qualifier tell them apart: 3A/02 for an open tray, 3A/01 for a closed one without a disc,
      // 04/01 for a disc still being recognized.
      EXPECT_THAT(tur, HasSubstr("status: 0x2 (CHECK CONDITION)\n"));
      EXPECT_THAT(tur, HasSubstr("Sense Key: 0x2 Not Ready, Segment 0\n"));
    } else {
      EXPECT_EQ(lines[2], "cmd finished after 0.000s timeout 40s");
    }
    EXPECT_TRUE(hasLine(tur, "cmd finished after"));
  }

  // The fault is used up as it fires: twice becoming ready, then ready.
  Vdrive vd(Vdrive::Autoload::off);
  vd.insert("0", "CD-R");
  vd.fault("0", "becoming-ready", {"2"});
  for (int i = 0; i < 3; ++i) {
    ToolRun r = vd.run("cdrecord-dummy", {"dev=0,0,0", "-inq", "-V"});
    // Compares presence with i < 2, so one line checks both sides: runs 0 and 1 must show the
    // sense code and run 2 must not.
    EXPECT_EQ(r.output.find("Qual 0x01 (logical unit") != std::string::npos, i < 2) << i;
  }
  // An empty closed tray: a load with autoload off closes it with nothing in it.
  vd.take("0");
  ASSERT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-load"}).status, 0);
  EXPECT_THAT(vd.run("cdrecord-dummy", {"dev=0,0,0", "-inq", "-V"}).output,
              HasSubstr("Sense Code: 0x3A Qual 0x01 (medium not present - tray closed)"));
}

// The medium is set before the first command and no disc is inserted by hand, so a drive that
// answers ready must have been given its blank by autoload. After the eject the open tray already
// shows a blank, and the next inquiry finds the tray closed again.
TEST(CdrecordDummy, AutoloadFindsABlankAfterEveryEject) {
  Vdrive vd;  // autoload on
  vd.set("medium", "CD-RW");
  ToolRun first = vd.run("cdrecord-dummy", {"dev=0,0,0", "-inq", "-V"});
  EXPECT_THAT(first.output, Not(HasSubstr("Sense Code")));
  ASSERT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-eject"}).status, 0);
  EXPECT_THAT(vd.status(), HasSubstr("tray open, CD-RW of 359849 blocks, blank"));
  ToolRun again = vd.run("cdrecord-dummy", {"dev=0,0,0", "-inq", "-V"});
  EXPECT_THAT(again.output, Not(HasSubstr("Sense Code")));
  EXPECT_THAT(vd.status(), HasSubstr("tray closed, CD-RW of 359849 blocks, blank"));
  ToolRun atip = vd.run("cdrecord-dummy", {"dev=0,0,0", "-atip"});
  EXPECT_THAT(atip.output, HasSubstr("  Is erasable\n"));
  EXPECT_THAT(atip.output, HasSubstr("Manuf. index: 3\n"));
  // The time is the block address plus the 150 frames before block 0, at 75 frames a second:
  // 359849 + 150 = 359999 frames, which is 79 minutes, 59 seconds and 74 frames.
  EXPECT_THAT(atip.output, HasSubstr("  ATIP start of lead out: 359849 (79:59/74)\n"));
}

// The daemon ejects and loads a written disc before it verifies it: the disc comes back from
// the output tray. Anything else between the eject and the load leaves it in the tray.
TEST(CdrecordDummy, LoadRightAfterEjectBringsTheDataDiscBack) {
  Vdrive vd;  // autoload on
  std::string iso = vd.scratch() / "x.iso";
  writeFile(iso, std::string(2048 * 40, 'v'));
  // No -multi here, so the session is closed, as the status shows further down. The file of 2048 *
  // 40 bytes takes up blocks 0 to 40, the end not included.
  ASSERT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-data", iso}).status, 0);
  ASSERT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-eject"}).status, 0);
  EXPECT_TRUE(exists(vd.trayDisc(1)));
  ASSERT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-load"}).status, 0);
  // The disc is moved, not copied: image and manifest both leave the tray, so the same disc does
  // not exist twice.
  EXPECT_FALSE(exists(vd.trayDisc(1)));
  EXPECT_FALSE(exists(vd.trayManifest(1)));
  EXPECT_THAT(vd.status(), HasSubstr("session 1: 0-40 closed"));
  EXPECT_EQ(bytesOf(vd.discImage(), 0, 2048 * 40), readFile(iso));

  // Ejected again and asked by the next job: the disc stays in the tray, a blank comes in.
  ASSERT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-eject"}).status, 0);
  // This inquiry is what makes the difference from the first round. It stands between eject and
  // load, so the load that follows no longer fetches the written disc.
  ASSERT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-inq", "-V"}).status, 0);
  ASSERT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-load"}).status, 0);
  EXPECT_EQ(readFile(vd.trayDisc(1)), readFile(iso));
  EXPECT_THAT(vd.status(), HasSubstr("tray closed, CD-R of 359849 blocks, blank"));
}

// Two sessions: a genisoimage image piped in, then a second one made with -C/-M through
// mkisofs-vdrive; both sessions' files are visible from the last session and in the tray.
TEST(CdrecordDummy, MultiSessionDataDiscKeepsBothSessions) {
  Vdrive vd(Vdrive::Autoload::off);
  vd.insert("0,0,0", "CD-R");
  std::string one = makeTree(vd, "one", "first.txt", 1500000);
  std::string iso1 = vd.scratch() / "one.iso";
  int64_t sectors1 = makeIso(vd, one, iso1);
  // The first image is written without padsize, so it must be larger than the 512 sectors to which
  // the second one is padded. The 1500000-byte file alone needs 733 sectors.
  ASSERT_GT(sectors1, 512);

  ToolRun w1 = vd.shell(write(iso1, sectors1));
  ASSERT_EQ(w1.status, 0) << w1.output;
  EXPECT_TRUE(hasLine(w1.output, "Track 01: data     1 MB"));
  EXPECT_TRUE(hasLine(w1.output, "Current Secsize: 2048"));
  EXPECT_TRUE(hasLine(w1.output, "Blocks total: 359849 Blocks current: 359849 Blocks remaining: " +
                                     std::to_string(359849 - sectors1)));
  EXPECT_TRUE(hasLine(w1.output,
                      "Starting to write CD/DVD at speed 8 in real TAO mode for multi session."));
  EXPECT_TRUE(hasLine(w1.output, "Last chance to quit, starting real write in 2 seconds."));
  // A regular expression, because the speed at the end differs from run to run. The line starts
  // with a carriage return, as each progress report overwrites the one before it on a terminal.
  EXPECT_TRUE(std::regex_search(
      w1.output,
      std::regex(
          "\rTrack 01:    1 of    1 MB written \\(fifo 100%\\) \\[buf  99%\\] +[0-9.]+x\\.")));
  EXPECT_TRUE(hasLine(w1.output, "Fixating..."));
  // The image's bytes stand at the session's start block, exactly.
  EXPECT_EQ(bytesOf(vd.discImage(), 0, sectors1 * 2048), readFile(iso1));

  ToolRun ms = vd.run("cdrecord-dummy", {"dev=0,0,0", "-msinfo"});
  ASSERT_EQ(ms.status, 0);
  long long last = -1, next = -1;
  // Both numbers must be read, as they go into the -C option below: the start of the last session
  // and the block where the next one will begin.
  ASSERT_EQ(std::sscanf(ms.output.c_str(), "%lld,%lld", &last, &next), 2) << ms.output;
  EXPECT_EQ(last, 0);
  // The next session does not follow directly: with a first session of 1000 sectors it would start
  // at block 12400.
  EXPECT_EQ(next, sectors1 + 11400);

  std::string two = makeTree(vd, "two", "second.txt", 10);
  std::string iso2 = vd.scratch() / "two.iso";
  // With -C the image's addresses are counted from block `next`, and -M reads the first session so
  // that its files are listed too. The image is therefore right just when it is written at exactly
  // that block, which the later checks rely on.
  ToolRun m = vd.shell("mkisofs-vdrive -quiet -R -C " + std::to_string(last) + "," +
                       std::to_string(next) + " -M 0,0,0 -o '" + iso2 + "' '" + two + "'");
  ASSERT_EQ(m.status, 0) << m.output;
  int64_t sectors2 = fileSize(iso2) / 2048;
  // Keeps the subtraction for padsize above 0: an image of 200 sectors gets padsize=312s and fills
  // 512 on the disc.
  ASSERT_LT(sectors2, 512);
  // A small image gets the padding the daemon adds.
  ToolRun w2 = vd.shell(write(iso2, sectors2, "padsize=" + std::to_string(512 - sectors2) + "s"));
  ASSERT_EQ(w2.status, 0) << w2.output;
  EXPECT_TRUE(
      hasLine(w2.output, "Blocks total: 359849 Blocks current: " + std::to_string(359849 - next) +
                             " Blocks remaining: " + std::to_string(359849 - next - 512)));

  ToolRun toc = vd.run("cdrecord-dummy", {"dev=0,0,0", "-toc"});
  EXPECT_THAT(
      toc.output,
      HasSubstr("track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1\n"));
  char line2[128];
  // The number in parentheses is four times the block address, and both are padded to nine
  // characters. The line is built with the same widths, since the position of `next` varies with
  // the size of the first image.
  std::snprintf(line2, sizeof line2, "track:   2 lba: %9lld (%9lld) ", next, next * 4);
  EXPECT_THAT(toc.output, HasSubstr(line2));
  char lout[128];
  // The lead-out counts the padding: it stands at next + 512, not at next + sectors2.
  std::snprintf(lout, sizeof lout, "track:lout lba: %9lld (%9lld) ", next + 512, (next + 512) * 4);
  EXPECT_THAT(toc.output, HasSubstr(lout));

  // -T makes isoinfo start at the second session. The first session's files can appear there only
  // because the second image took over its directory.
  ToolRun list =
      vd.shell("isoinfo -R -l -T " + std::to_string(next) + " -i '" + vd.discImage() + "'");
  EXPECT_THAT(list.output, HasSubstr("first.txt"));
  EXPECT_THAT(list.output, HasSubstr("one.bin"));
  EXPECT_THAT(list.output, HasSubstr("second.txt"));

  // Ejected, the disc lands in the output tray as one image that lists both sessions.
  vd.eject("0,0,0");
  std::string disc = vd.trayDisc(1);
  // No -T this time: the listing must be found from the start of the image, for a reader that
  // knows nothing of sessions.
  ToolRun trayList = vd.shell("isoinfo -R -l -i '" + disc + "'");
  EXPECT_THAT(trayList.output, HasSubstr("first.txt"));
  EXPECT_THAT(trayList.output, HasSubstr("second.txt"));
  // Tries the big file in a directory `one` and then at the root; one match is enough. cmp
  // compares every byte, and "same" is printed just when it succeeds.
  ToolRun extracted = vd.shell("isoinfo -R -x /one/one.bin -i '" + disc + "' | cmp - '" + one +
                               "/one.bin' && echo same");
  ToolRun extracted2 = vd.shell("isoinfo -R -x /one.bin -i '" + disc + "' | cmp - '" + one +
                                "/one.bin' && echo same");
  EXPECT_TRUE(extracted.output.find("same") != std::string::npos ||
              extracted2.output.find("same") != std::string::npos)
      << extracted2.output;
  ToolRun second = vd.shell("isoinfo -R -x /second.txt -i '" + disc + "'");
  EXPECT_EQ(second.output, "contents of second.txt\n");
  std::string manifest = readFile(vd.trayManifest(1));
  EXPECT_THAT(manifest, HasSubstr("session 1: blocks 0 to " + std::to_string(sectors1) + ", open"));
  EXPECT_THAT(manifest, HasSubstr("session 2: blocks " + std::to_string(next) + " to " +
                                  std::to_string(next + 512) + ", open"));
  EXPECT_THAT(vd.status(), HasSubstr("tray open, no medium"));

  // Loaded again (as before a verify), the disc holds each session's bytes as written.
  ASSERT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-load"}).status, 0);
  EXPECT_FALSE(exists(disc));
  // Read from its start, the tray image listed second.txt, which the first image does not contain.
  // The load must therefore bring back the first session's own bytes, or this comparison fails.
  EXPECT_EQ(bytesOf(vd.discImage(), 0, sectors1 * 2048), readFile(iso1));
  EXPECT_EQ(bytesOf(vd.discImage(), next * 2048, sectors2 * 2048), readFile(iso2));
}

// Follows two audio tracks whose lengths do not fill their last sector from the refusal without
// -pad, through the padded write, to the files in the output tray.
TEST(CdrecordDummy, AudioTracksComeBackExactly) {
  Vdrive vd(Vdrive::Autoload::off);
  vd.insert("0", "CD-R");
  // Neither track is a whole number of sectors; -pad makes them so on the disc.
  std::string a = vd.scratch() / "a.wav", b = vd.scratch() / "b.wav";
  // Audio sectors hold 2352 bytes. The first track has 300 of them and 1000 bytes more, so it is
  // padded to 301; the second has 75 and 4 bytes more, so it takes 76.
  writeFile(a, wavFile(2352 * 300 + 1000, 1));
  writeFile(b, wavFile(2352 * 75 + 4, 2));

  ToolRun noPad = vd.run("cdrecord-dummy", {"dev=0,0,0", "-v", a, b});
  EXPECT_NE(noPad.status, 0);
  EXPECT_THAT(noPad.output, HasSubstr("Bad audio track size"));
  // The sizes are refused before anything is written, so the same disc can take the real write
  // next.
  EXPECT_THAT(vd.status(), HasSubstr("blank"));

  ToolRun r =
      vd.run("cdrecord-dummy", {"dev=0,0,0", "gracetime=2", "speed=4", "-v", "-pad", "-dao", a, b});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(hasLine(r.output, "Track 01: audio    0 MB (00:04.00) no preemp pad"));
  EXPECT_TRUE(hasLine(r.output,
                      "Starting to write CD/DVD at speed 4 in real SAO mode for single session."));
  ToolRun toc = vd.run("cdrecord-dummy", {"dev=0,0,0", "-toc"});
  EXPECT_THAT(
      toc.output,
      HasSubstr("track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 0 mode: 0\n"));
  // The second track starts where the padded first one ends, at block 301. Its time is (301 + 150)
  // / 75: 6 seconds and 1 frame. The lead-out follows at 301 + 76 = 377.
  EXPECT_THAT(
      toc.output,
      HasSubstr("track:   2 lba:       301 (     1204) 00:06:01 adr: 1 control: 0 mode: 0\n"));
  EXPECT_THAT(toc.output, HasSubstr("track:lout lba:       377 "));

  // Without -multi the disc is closed: a further write fails with a sense error.
  ToolRun again = vd.run("cdrecord-dummy", {"dev=0,0,0", "-pad", a});
  EXPECT_NE(again.status, 0);
  EXPECT_THAT(again.output, HasSubstr("Sense Code: 0x21 Qual 0x02 (invalid address for write)"));

  vd.eject("0");
  std::string disc = vd.trayDisc(1, true);
  // An audio disc lands in the tray as a directory of files. They equal the originals, so the
  // padding is gone again: the second track fills 76 sectors on the disc, 178752 bytes, but comes
  // back at its own length.
  EXPECT_EQ(readFile(disc + "/track-01.wav"), readFile(a));
  EXPECT_EQ(readFile(disc + "/track-02.wav"), readFile(b));
  EXPECT_THAT(readFile(vd.trayManifest(1)), HasSubstr("track 02: audio, start 301, 76 blocks"));
}

TEST(CdrecordDummy, DummyWriteReadsEverythingAndChangesNothing) {
  Vdrive vd(Vdrive::Autoload::off);
  vd.insert("0", "CD-R");
  std::string tree = makeTree(vd, "t", "f.txt", 100000);
  std::string iso = vd.scratch() / "t.iso";
  int64_t sectors = makeIso(vd, tree, iso);
  ToolRun r = vd.shell(write(iso, sectors, "-dummy"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(hasLine(r.output,
                      "Starting to write CD/DVD at speed 8 in dummy TAO mode for multi session."));
  EXPECT_TRUE(hasLine(r.output, "Fixating..."));
  EXPECT_THAT(vd.status(), HasSubstr("CD-R of 359849 blocks, blank"));
  // A real write would leave the image's bytes here, as a blank disc's image holds none. The
  // status line alone would not show data left behind.
  EXPECT_LE(fileSize(vd.discImage()), 0);
}

TEST(CdrecordDummy, BadInputFailsAsCdrecordDoes) {
  struct Case {
    const char* what;
    const char* kind;
    std::string command;
    const char* message;
  };
  // Serves just for its scratch directory, which holds the input file. It is declared outside the
  // loop because the commands name that file by its path while each case creates a drive of its
  // own.
  Vdrive probe;
  const std::string iso = probe.scratch() / "x.iso";
  writeFile(iso, std::string(2048 * 20, 'x'));
  // The input has 20 sectors, 40960 bytes. With tsize=40s the program expects 81920 and runs out
  // half-way; tsize=400000s is more than the 359849 blocks of the CD-R.
  const std::vector<Case> cases = {
      {"unknown address", "CD-R", "cdrecord-dummy dev=0,5,0 -data " + iso,
       "Cannot open SCSI driver"},
      {"missing track file", "CD-R", "cdrecord-dummy dev=0,0,0 -data /nonexistent/t.iso",
       "Cannot open '/nonexistent/t.iso'"},
      {"CD write to a DVD+RW", "DVD+RW", "cdrecord-dummy dev=0,0,0 -data " + iso,
       "Sense Code: 0x30 Qual 0x05 (cannot write medium - incompatible format)"},
      {"input shorter than tsize", "CD-R", "cdrecord-dummy dev=0,0,0 tsize=40s -data - < " + iso,
       "Premature EOF on stdin: only 40960 of 81920 bytes read"},
      {"more than the disc holds", "CD-R",
       "cdrecord-dummy dev=0,0,0 tsize=400000s -data - < " + iso,
       "WARNING: Data may not fit on current disk."},
      {"write to a reader", "CD-R", "cdrecord-dummy dev=0,1,0 -data " + iso, "no CD/DVD-Recorder"},
      {"unknown option", "CD-R", "cdrecord-dummy dev=0,0,0 -frobnicate -data " + iso,
       "Bad Option: -frobnicate"},
      {"blank a CD-R", "CD-R", "cdrecord-dummy dev=0,0,0 blank=fast", "Sense Code: 0x30 Qual 0x05"},
      {"blank help", "CD-RW", "cdrecord-dummy dev=0,0,0 blank=help",
       "\tsession\t\tblank last session"},
      {"msinfo of a blank disc", "CD-R", "cdrecord-dummy dev=0,0,0 -msinfo",
       "Cannot read session offset"},
      {"toc of a blank disc", "CD-R", "cdrecord-dummy dev=0,0,0 -toc", "Cannot read TOC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vdrive vd(Vdrive::Autoload::off);
    vd.insert("0,0,0", c.kind);
    // The reader gets a disc as well, so the write to it fails because it is no recorder and not
    // because it is empty.
    vd.insert("0,1,0", "CD-R");
    ToolRun r = vd.shell(c.command);
    // Every case must end with a status other than 0, the request for the list of blanking types
    // included.
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.message));
    // Whatever the point of failure, the program must not go on to close a session.
    EXPECT_THAT(r.output, Not(HasSubstr("Fixating...")));
  }
}

TEST(CdrecordDummy, BlankingARewritableEmptiesIt) {
  Vdrive vd(Vdrive::Autoload::off);
  vd.insert("0", "CD-RW");
  std::string iso = vd.scratch() / "x.iso";
  writeFile(iso, std::string(2048 * 30, 'y'));
  // The first write needs -multi to leave the disc open, or the second could not be appended.
  ASSERT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-multi", "-data", iso}).status, 0);
  ASSERT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-multi", "-data", iso}).status, 0);

  ToolRun session = vd.run("cdrecord-dummy", {"dev=0,0,0", "blank=session", "-v"});
  ASSERT_EQ(session.status, 0) << session.output;
  EXPECT_THAT(session.output, HasSubstr("  Is erasable\n"));
  // blank=session takes away just the last session. The first stays with its 30 blocks and is
  // still open, which gives blank=fast below something to erase.
  EXPECT_THAT(vd.status(), HasSubstr("session 1: 0-30 open"));
  EXPECT_THAT(vd.status(), Not(HasSubstr("session 2")));

  ToolRun fast =
      vd.run("cdrecord-dummy", {"dev=0,0,0", "blank=fast", "gracetime=2", "speed=4", "-v"});
  ASSERT_EQ(fast.status, 0) << fast.output;
  EXPECT_THAT(vd.status(), HasSubstr("CD-RW of 359849 blocks, blank"));
  EXPECT_LE(fileSize(vd.discImage()), 0);
}
