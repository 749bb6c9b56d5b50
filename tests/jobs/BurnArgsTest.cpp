/*
 * Checks the words Burn puts on the cdrecord command line and the figures it works out for
 * capacity and progress. The functions under test are called directly on filled-in structs, so no
 * drive, daemon or fixture takes part. Each test walks a table of inputs and expected results.
 * Several argument structs are copies of earlier ones, so a changed field carries over into the
 * cases built from it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/Burn.h"
#include "media/MediumInfo.h"

using ::testing::ElementsAreArray;

namespace {

// Converts each word to std::string, keeping the order, so that the matchers can compare the list
// with plain literals.
std::vector<std::string> argsOf(const Burn::CdrecordArgs& a) {
  std::vector<std::string> out;
  for (const String& w : Burn::cdrecordArguments(a)) out.push_back(w.str());
  return out;
}

TEST(BurnArgs, ArgumentListInItsOrder) {
  struct Case {
    const char* name;
    Burn::CdrecordArgs args;
    std::vector<std::string> expected;
  };
  // The track kind stays at its default, which reads the image from standard input ("-"). That is
  // why the size is passed as tsize, and 300 sectors are padded by 212 to reach 512.
  Burn::CdrecordArgs onTheFly;
  onTheFly.imageSectors = 300;
  onTheFly.speed = 8;
  onTheFly.closeCD = false;

  Burn::CdrecordArgs everything = onTheFly;
  // The blanks around the words and the tab between them must not produce empty arguments.
  everything.cdrecordArgs = "  -eject\tfs=8m ";
  everything.overburn = true;
  everything.overburnArgs = "-dao -overburn";
  everything.burnProof = true;
  everything.dummy = true;
  everything.gracetime = 2;
  everything.imageSectors = 512;

  Burn::CdrecordArgs imageFile;
  imageFile.tracks = Burn::Tracks::kImageFile;
  imageFile.imageFile = "/spool/cdimage0.iso";
  imageFile.speed = 4;

  Burn::CdrecordArgs audio;
  audio.tracks = Burn::Tracks::kAudio;
  audio.dao = true;
  audio.speed = 4;
  audio.trackPaths = {"/s/track001.wav", "/s/track002.wav"};

  // The copy keeps dao set, yet the expected list has neither "-dao" nor "-pad": both appear here
  // for audio tracks only.
  Burn::CdrecordArgs tracks = audio;
  tracks.tracks = Burn::Tracks::kDataTracks;
  tracks.trackPaths = {"/s/track001.iso", "/s/track002.iso"};

  Burn::CdrecordArgs overburnOff = onTheFly;
  overburnOff.overburnArgs = "-dao -overburn";  // configured, not asked for

  const Case cases[] = {
      {"300 sectors on the fly, further sessions allowed",
       onTheFly,
       {"-multi", "speed=8", "-v", "tsize=300s", "-waiti", "padsize=212s", "-data", "-"}},
      {"every option, 512 sectors need no padding",
       everything,
       {"-eject", "fs=8m", "-dao", "-overburn", "driveropts=burnproof", "-dummy", "gracetime=2",
        "-multi", "speed=8", "-v", "tsize=512s", "-waiti", "-data", "-"}},
      {"closed image file", imageFile, {"speed=4", "-v", "-data", "/spool/cdimage0.iso"}},
      {"audio in disc-at-once",
       audio,
       {"speed=4", "-v", "-pad", "-dao", "/s/track001.wav", "/s/track002.wav"}},
      {"image tracks as they are",
       tracks,
       {"speed=4", "-v", "-data", "/s/track001.iso", "/s/track002.iso"}},
      {"overburn words only when asked",
       overburnOff,
       {"-multi", "speed=8", "-v", "tsize=300s", "-waiti", "padsize=212s", "-data", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares order and length too, so an extra word fails the case.
    EXPECT_THAT(argsOf(c.args), ElementsAreArray(c.expected));
  }
}

TEST(BurnArgs, PaddingUpTo512Sectors) {
  struct Case {
    int sectors;
    const char* padding;  // nullptr: none
  };
  const Case cases[] = {{1, "padsize=511s"}, {300, "padsize=212s"}, {511, "padsize=1s"},
                        {512, nullptr},      {513, nullptr},        {300514, nullptr}};
  for (const Case& c : cases) {
    Burn::CdrecordArgs a;
    a.imageSectors = c.sectors;
    std::vector<std::string> args = argsOf(a);
    // An ASSERT, because the fixed indexes below would read past the end of a shorter list.
    ASSERT_GE(args.size(), 5u);
    EXPECT_EQ(args[2], "tsize=" + std::to_string(c.sectors) + "s");
    EXPECT_EQ(args[3], "-waiti");
    // Without padding "-data" moves up into the place of padsize.
    EXPECT_EQ(args[4], c.padding != nullptr ? c.padding : "-data") << c.sectors;
  }
}

TEST(BurnArgs, CapacityHintInKilobytes) {
  struct Case {
    int total, current, remaining, secSize;
    const char* hint;
  };
  // A block counts as 2 KB, so 359849 becomes 719698. From the remaining space 22500 KB is taken
  // when current equals total (600000 - 22500 = 577500), but 13500 KB when current is lower
  // (586500). With 11000 blocks left, 22000 - 22500 would be negative and becomes 0.
  const Case cases[] = {
      {359849, 359849, 300000, 2048, "capacity 719698 719698 577500"},  // a blank CD
      {359849, 200000, 300000, 2048, "capacity 719698 400000 586500"},  // a further session
      {359849, 359849, 11000, 2048, "capacity 719698 719698 0"},        // never below 0
      {359849, 359849, 300000, 2352, "capacity 719698 719698 577500"},  // audio: still 4 x 512
      {2295104, 2295104, 2295104, 2048, "capacity 4590208 4590208 4567708"},
  };
  for (const Case& c : cases) {
    MediumInfo m;
    m.blocksTotal = c.total;
    m.blocksCurrent = c.current;
    m.blocksRemaining = c.remaining;
    m.secSize = c.secSize;
    EXPECT_EQ(Burn::capacityHint(m).str(), c.hint);
  }
}

TEST(BurnArgs, WriterPercentFromMegabytes) {
  // A total of 0 gives 100 instead of a division by zero.
  EXPECT_EQ(Burn::percentOf(0, 0), 100);
  EXPECT_EQ(Burn::percentOf(12, 600), 2);
  // 59900 / 600 is 99.83 and is cut, not rounded, so 100 appears only when everything is written.
  EXPECT_EQ(Burn::percentOf(599, 600), 99);
  EXPECT_EQ(Burn::percentOf(600, 600), 100);
}

}  // namespace
