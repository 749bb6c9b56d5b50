// What the virtual drive leaves on its discs, read back by an independent reader (xorriso):
// multi-session CDs and DVDs, discs brought back with `insert --from`, autoload beside a disc a
// person put in, and discs whose write failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "VdriveTestSupport.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Every entry below `dir`: a file's bytes, or "<dir>" for a directory, by relative path.
using Tree = std::map<std::string, std::string>;

Tree contentsOf(const std::string& dir) {
  Tree tree;
  for (const std::string& name : treeOf(dir)) {
    std::string path = dir + "/" + name;
    tree[name] = std::filesystem::is_directory(path) ? "<dir>" : readFile(path);
  }
  return tree;
}

// A source tree under the scratch directory with the given files (parent directories made).
std::string makeSource(const Vdrive& vd, const std::string& name, const Tree& files) {
  std::string root = vd.scratch() / name;
  std::filesystem::create_directories(root);
  for (const auto& [path, bytes] : files) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + path).parent_path());
    writeFile(root + "/" + path, bytes);
  }
  return root;
}

std::string bigFile(size_t bytes, unsigned seed) {
  std::string data(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 29 + seed * 7 + i / 733) | 1);
  return data;
}

// The tree xorriso extracts from `image`, or a failure naming its output.
::testing::AssertionResult extracts(const Vdrive& vd, const std::string& image, Tree& tree) {
  static int n = 0;
  std::string out = vd.scratch() / ("x" + std::to_string(++n));
  ToolRun r = vd.extract(image, out);
  if (!Vdrive::cleanRead(r)) {
    return ::testing::AssertionFailure() << "xorriso on " << image << ": " << r.output;
  }
  tree = contentsOf(out);
  return ::testing::AssertionSuccess();
}

// The files of `a` overlaid with those of `b` (a file in both: b's bytes), as mkisofs -M
// merges a further session into the previous one.
Tree merged(Tree a, const Tree& b) {
  for (const auto& [name, bytes] : b) a[name] = bytes;
  return a;
}

// A tree with Unicode names, a nested directory, an empty file and a file of several megabytes.
const Tree kFirst = {
    {"café/résumé.txt", "première session\n"},
    {"日本語.txt", "一つ目\n"},
    {"a/b/c/d/deep.txt", "deep\n"},
    {"empty", ""},
    {"big.bin", bigFile(3 << 20, 1)},
    {"changed.txt", "old\n"},
};
const Tree kSecond = {
    {"Ελληνικά/σελίδα.txt", "δεύτερη\n"},
    {"changed.txt", "new in the second session\n"},
    {"second.bin", bigFile(700000, 2)},
};
const Tree kThird = {
    {"third/ñandú.txt", "tercera\n"},
    {"café/añadido.txt", "added to an existing directory\n"},
};

// The directories a tree's files lie in count as entries of the extracted tree too.
Tree withDirs(const Tree& files) {
  Tree all = files;
  for (const auto& [name, bytes] : files) {
    for (std::filesystem::path p = std::filesystem::path(name).parent_path(); !p.empty();
         p = p.parent_path()) {
      all[p.string()] = "<dir>";
    }
  }
  return all;
}

const char* kIsoOptions = "-R -J -input-charset utf-8";

// A session image of `tree` made by mkisofs-vdrive, placed after the sessions of the disc in
// 0,0,0 when `msinfo` is given and then merged with them unless `merge` is off (a data session
// after audio ones); returns its path.
std::string sessionImage(const Vdrive& vd, const std::string& tree, const std::string& msinfo,
                         bool merge = true) {
  static int n = 0;
  std::string image = vd.scratch() / ("session" + std::to_string(++n) + ".iso");
  std::string after = msinfo.empty() ? "" : " -C " + msinfo + (merge ? " -M 0,0,0" : "");
  ToolRun r = vd.shell(std::string("mkisofs-vdrive -quiet ") + kIsoOptions + after + " -o '" +
                       image + "' '" + tree + "'");
  EXPECT_EQ(r.status, 0) << r.output;
  return image;
}

ToolRun cdWrite(const Vdrive& vd, const std::string& image, bool multi = true) {
  std::vector<std::string> args{"dev=0,0,0", "gracetime=2", "speed=8", "-v"};
  if (multi) args.push_back("-multi");
  args.insert(args.end(), {"-data", image});
  return vd.run("cdrecord-dummy", args);
}

std::string msinfo(const Vdrive& vd) {
  ToolRun r = vd.run("cdrecord-dummy", {"dev=0,0,0", "-msinfo"});
  EXPECT_EQ(r.status, 0) << r.output;
  return r.output.substr(0, r.output.find('\n'));
}

// The first and last block of session `n` (from 1) as `kiln-vdrive status` shows it.
std::pair<long long, long long> sessionBlocks(const Vdrive& vd, int n) {
  std::string status = vd.status();
  std::string key = "  session " + std::to_string(n) + ": ";
  size_t at = status.find(key);
  long long start = -1, end = -1;
  if (at != std::string::npos)
    std::sscanf(status.c_str() + at + key.size(), "%lld-%lld", &start, &end);
  return {start, end};
}

}  // namespace

// Three sessions on a CD-R, each read back with xorriso from the output tray; -msinfo after two
// sessions names the second one and the next writable block after its lead-out and the next
// lead-in, and the third session written there adds its files.
TEST(VdriveReadBack, MultiSessionCdReadsBackWithXorriso) {
  Vdrive vd(Vdrive::Autoload::off);
  vd.insert("0,0,0", "CD-R");
  std::string first = makeSource(vd, "first", kFirst);
  std::string second = makeSource(vd, "second", kSecond);
  std::string third = makeSource(vd, "third", kThird);

  ToolRun one = cdWrite(vd, sessionImage(vd, first, ""));
  ASSERT_EQ(one.status, 0) << one.output;
  Tree tree;
  // The drive's own disc, read from its start, shows the first session.
  ASSERT_TRUE(extracts(vd, vd.discImage(), tree));
  EXPECT_EQ(tree, withDirs(kFirst));
  vd.eject("0,0,0");
  ASSERT_TRUE(extracts(vd, vd.trayDisc(1), tree));
  EXPECT_EQ(tree, withDirs(kFirst));
  ASSERT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-load"}).status, 0);

  auto [start1, end1] = sessionBlocks(vd, 1);
  EXPECT_EQ(msinfo(vd), "0," + std::to_string(end1 + 11400));
  ToolRun two = cdWrite(vd, sessionImage(vd, second, msinfo(vd)));
  ASSERT_EQ(two.status, 0) << two.output;
  auto [start2, end2] = sessionBlocks(vd, 2);
  EXPECT_EQ(start2, end1 + 11400);
  ASSERT_TRUE(extracts(vd, vd.discImage(), tree));
  EXPECT_EQ(tree, withDirs(kFirst));
  vd.eject("0,0,0");
  ASSERT_TRUE(extracts(vd, vd.trayDisc(1), tree));
  EXPECT_EQ(tree, withDirs(merged(kFirst, kSecond)));
  ASSERT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-load"}).status, 0);

  // Two sessions: msinfo names the second and the block after its lead-out and lead-in.
  std::string ms = msinfo(vd);
  EXPECT_EQ(ms, std::to_string(start2) + "," + std::to_string(end2 + 6900));
  ToolRun three = cdWrite(vd, sessionImage(vd, third, ms), false);
  ASSERT_EQ(three.status, 0) << three.output;
  EXPECT_EQ(sessionBlocks(vd, 3).first, end2 + 6900);
  EXPECT_THAT(vd.status(), HasSubstr(", closed\n"));
  vd.eject("0,0,0");
  ASSERT_TRUE(extracts(vd, vd.trayDisc(1), tree));
  EXPECT_EQ(tree, withDirs(merged(merged(kFirst, kSecond), kThird)));
  // isoinfo lists it as well.
  ToolRun list = vd.shell("isoinfo -R -l -i '" + vd.trayDisc(1) + "'");
  EXPECT_THAT(list.output, HasSubstr("ñandú.txt"));
  EXPECT_THAT(list.output, HasSubstr("second.bin"));

  // In the reader, -isosize copies the whole disc: its volume size covers every session.
  vd.insert("0,1,0", "CD-R", vd.trayDisc(1));
  vd.insert("0,0,0", "CD-R");
  ToolRun copy = vd.run("cdrecord-dummy", {"dev=0,0,0", "-isosize", "/dev/scd1"});
  ASSERT_EQ(copy.status, 0) << copy.output;
  vd.take("0,0,0");
  ASSERT_TRUE(extracts(vd, vd.trayDisc(2), tree));
  EXPECT_EQ(tree, withDirs(merged(merged(kFirst, kSecond), kThird)));
}

// growisofs -Z then -M on a DVD+RW (one grown file system) and a DVD+R (real sessions): the
// drive's disc and the output tray's image read back with xorriso.
TEST(VdriveReadBack, GrownDvdReadsBackWithXorriso) {
  for (const char* kind : {"DVD+RW", "DVD+R"}) {
    SCOPED_TRACE(kind);
    Vdrive vd(Vdrive::Autoload::off);
    vd.insert("0,0,0", kind);
    std::string first = makeSource(vd, "first", kFirst);
    std::string second = makeSource(vd, "second", kSecond);
    auto grow = [&](const char* how, const std::string& tree) {
      ToolRun r = vd.shell(std::string("growisofs-dummy ") + how + " /dev/scd0 " + kIsoOptions +
                           " '" + tree + "'");
      EXPECT_EQ(r.status, 0) << r.output;
    };
    grow("-Z", first);
    Tree tree;
    ASSERT_TRUE(extracts(vd, vd.discImage(), tree));
    EXPECT_EQ(tree, withDirs(kFirst));
    grow("-M", second);
    ASSERT_TRUE(extracts(vd, vd.discImage(), tree));
    // A DVD+RW is grown in place: its start shows the latest session; a DVD+R the first.
    EXPECT_EQ(tree, withDirs(std::string(kind) == "DVD+RW" ? merged(kFirst, kSecond) : kFirst));
    vd.eject("0,0,0");
    ASSERT_TRUE(extracts(vd, vd.trayDisc(1), tree));
    EXPECT_EQ(tree, withDirs(merged(kFirst, kSecond)));
  }
}

// A disc of the output tray comes back as it left, open or closed, with its sessions, and a
// further session is appended to an open one.
TEST(VdriveReadBack, InsertFromTheTrayRestoresTheDisc) {
  Vdrive vd(Vdrive::Autoload::off);
  std::string first = makeSource(vd, "first", kFirst);
  std::string second = makeSource(vd, "second", kSecond);

  vd.insert("0,0,0", "CD-R");
  ASSERT_EQ(cdWrite(vd, sessionImage(vd, first, "")).status, 0);
  std::string before = vd.status();
  std::string ms = msinfo(vd);
  vd.take("0,0,0");
  EXPECT_THAT(vd.status(), HasSubstr("tray open, no medium"));
  std::string place = vd.scratch() / "kept.iso";
  std::string manifest = vd.scratch() / "kept.txt";
  // The tray's files moved elsewhere and renamed together still make the same disc.
  ASSERT_EQ(::rename(vd.trayDisc(1).c_str(), place.c_str()), 0);
  ASSERT_EQ(::rename(vd.trayManifest(1).c_str(), manifest.c_str()), 0);

  // The kind must be what the manifest says.
  ToolRun wrong = vd.control({"insert", "0,0,0", "DVD+R", "--from", place});
  EXPECT_NE(wrong.status, 0);
  EXPECT_THAT(wrong.output, HasSubstr("CD-R"));

  vd.insert("0,0,0", "CD-R", place);
  std::string after = vd.status();
  EXPECT_THAT(after, HasSubstr("CD-R of 359849 blocks, open, next session at"));
  EXPECT_EQ(after.substr(after.find("0,0,0"), after.find("0,1,0") - after.find("0,0,0")),
            before.substr(before.find("0,0,0"), before.find("0,1,0") - before.find("0,0,0")));
  EXPECT_EQ(msinfo(vd), ms);

  ASSERT_EQ(cdWrite(vd, sessionImage(vd, second, ms), false).status, 0);
  vd.take("0,0,0");
  Tree tree;
  ASSERT_TRUE(extracts(vd, vd.trayDisc(1), tree));
  EXPECT_EQ(tree, withDirs(merged(kFirst, kSecond)));

  // The closed two-session disc comes back closed with both sessions; a write fails.
  vd.insert("0,0,0", "CD-R", vd.trayDisc(1));
  std::string closed = vd.status();
  EXPECT_THAT(closed, HasSubstr("CD-R of 359849 blocks, closed"));
  EXPECT_THAT(closed, HasSubstr("  session 1: 0-"));
  EXPECT_THAT(closed, HasSubstr("  session 2: "));
  EXPECT_NE(cdWrite(vd, sessionImage(vd, second, "")).status, 0);

  // A grown DVD+RW comes back open, and -M grows it further.
  vd.take("0,0,0");
  vd.insert("0,0,0", "DVD+RW");
  ASSERT_EQ(
      vd.shell(std::string("growisofs-dummy -Z /dev/scd0 ") + kIsoOptions + " '" + first + "'")
          .status,
      0);
  vd.take("0,0,0");
  vd.insert("0,0,0", "DVD+RW", vd.trayDisc(3));
  EXPECT_THAT(vd.status(), HasSubstr("DVD+RW of 2295104 blocks, open, next session at"));
  ToolRun m =
      vd.shell(std::string("growisofs-dummy -M /dev/scd0 ") + kIsoOptions + " '" + second + "'");
  ASSERT_EQ(m.status, 0) << m.output;
  ASSERT_TRUE(extracts(vd, vd.discImage(), tree));
  EXPECT_EQ(tree, withDirs(merged(kFirst, kSecond)));

  // The inserts take the DVD+RW to the tray as disc 4. An audio session then a data session
  // (the tray's directory with track files and data.iso) comes back with both, and the tracks
  // keep their bytes.
  vd.insert("0,0,0", "CD-R");
  std::string wav = vd.scratch() / "a.wav";
  writeFile(wav, wavFile(2352 * 300 + 1000, 1));
  ASSERT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-multi", "-pad", wav}).status, 0);
  ASSERT_EQ(cdWrite(vd, sessionImage(vd, first, msinfo(vd), false), false).status, 0);
  std::string mixedBefore = vd.status();
  vd.take("0,0,0");
  std::string mixed = vd.trayDisc(5, true);
  vd.insert("0,0,0", "CD-R", mixed);
  std::string mixedAfter = vd.status();
  EXPECT_EQ(mixedAfter.substr(0, mixedAfter.find("0,1,0")),
            mixedBefore.substr(0, mixedBefore.find("0,1,0")));
  vd.take("0,0,0");
  EXPECT_EQ(readFile(vd.trayDisc(6, true) + "/track-01.wav"), readFile(wav));
  ASSERT_TRUE(extracts(vd, vd.trayDisc(6, true) + "/data.iso", tree));
  EXPECT_EQ(tree, withDirs(kFirst));

  // An image without a manifest is one closed session.
  std::string plain = vd.scratch() / "plain.iso";
  ASSERT_GT(makeIso(vd, first, plain), 0);
  vd.insert("0,0,0", "CD-R", plain);
  EXPECT_THAT(vd.status(), HasSubstr("CD-R of 359849 blocks, closed"));
}

// With autoload on, the daemon's eject on reservation and the load or test unit ready after it
// find the disc a person put in, not a fresh blank, and the write appends to it.
TEST(VdriveReadBack, AutoloadLeavesAnInsertedDiscAlone) {
  for (const char* after : {"-load", "-inq"}) {
    SCOPED_TRACE(after);
    Vdrive vd(Vdrive::Autoload::on);
    std::string first = makeSource(vd, "first", kFirst);
    std::string second = makeSource(vd, "second", kSecond);
    vd.insert("0,0,0", "CD-R");
    ASSERT_EQ(cdWrite(vd, sessionImage(vd, first, "")).status, 0);
    vd.take("0,0,0");
    vd.insert("0,0,0", "CD-R", vd.trayDisc(1));
    std::string ms = msinfo(vd);

    ASSERT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-eject"}).status, 0);
    std::vector<std::string> args{"dev=0,0,0", after};
    if (std::string(after) == "-inq") args.push_back("-V");
    ASSERT_EQ(vd.run("cdrecord-dummy", args).status, 0);
    EXPECT_THAT(vd.status(), HasSubstr("CD-R of 359849 blocks, open, next session at"));
    EXPECT_EQ(msinfo(vd), ms);
    ASSERT_EQ(cdWrite(vd, sessionImage(vd, second, ms)).status, 0);
    EXPECT_THAT(vd.status(), HasSubstr("  session 2: "));

    // Even after the job's eject, the next job finds it again, also when that job begins
    // with an eject of its own on the open tray; a taken disc is gone for good.
    ASSERT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-eject"}).status, 0);
    ASSERT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-eject"}).status, 0);
    ASSERT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-inq", "-V"}).status, 0);
    EXPECT_THAT(vd.status(), HasSubstr("  session 2: "));
    vd.take("0,0,0");
    ASSERT_EQ(vd.run("cdrecord-dummy", {"dev=0,0,0", "-inq", "-V"}).status, 0);
    EXPECT_THAT(vd.status(), HasSubstr("CD-R of 359849 blocks, blank"));
    Tree tree;
    ASSERT_TRUE(extracts(vd, vd.trayDisc(2), tree));
    EXPECT_EQ(tree, withDirs(merged(kFirst, kSecond)));
  }
}

// A write that fails mid-way (a sense error, a writer killed) leaves a disc marked unusable in
// `kiln-vdrive status` and in its manifest in the output tray, and it comes back so.
TEST(VdriveReadBack, FailedWriteIsMarkedUnusable) {
  struct Case {
    const char* name;
    const char* kind;
    std::vector<std::string> fault;
    bool growisofs;
  };
  const std::vector<Case> cases = {
      {"cdrecord sense error", "CD-R", {"sense", "3", "0x0C", "0", "write", "error"}, false},
      {"cdrecord killed", "CD-R", {"crash", "1"}, false},
      {"growisofs sense error", "DVD+RW", {"sense", "3", "0x0C", "0", "write", "error"}, true},
      {"growisofs killed", "DVD+R", {"crash", "1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vdrive vd(Vdrive::Autoload::off);
    std::string first = makeSource(vd, "first", kFirst);
    vd.insert("0,0,0", c.kind);
    std::string name = c.fault[0];
    vd.fault("0,0,0", name, std::vector<std::string>(c.fault.begin() + 1, c.fault.end()));
    ToolRun r = c.growisofs ? vd.shell(std::string("growisofs-dummy -Z /dev/scd0 ") + kIsoOptions +
                                       " '" + first + "'")
                            : cdWrite(vd, sessionImage(vd, first, ""));
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_THAT(vd.status(), HasSubstr("unusable: the write of session 1 failed"));
    vd.eject("0,0,0");
    std::string manifest = readFile(vd.trayManifest(1));
    EXPECT_THAT(manifest, HasSubstr("session 1: blocks 0 to "));
    EXPECT_THAT(manifest, HasSubstr("unusable: the write of session 1 failed"));
    EXPECT_THAT(vd.status(), HasSubstr("disc-0001.iso unusable"));

    // Brought back from the tray, it is still the failed disc.
    vd.insert("0,0,0", c.kind, vd.trayDisc(1));
    EXPECT_THAT(vd.status(), HasSubstr("unusable: the write of session 1 failed"));
  }

  // A good disc says nothing of the kind.
  Vdrive vd(Vdrive::Autoload::off);
  vd.insert("0,0,0", "CD-R");
  ASSERT_EQ(cdWrite(vd, sessionImage(vd, makeSource(vd, "good", kThird), "")).status, 0);
  vd.eject("0,0,0");
  EXPECT_THAT(readFile(vd.trayManifest(1)), Not(HasSubstr("unusable")));
  EXPECT_THAT(vd.status(), Not(HasSubstr("unusable")));
}

// A manifest beside an image that does not describe a disc is refused, naming it and the line.
TEST(VdriveReadBack, MalformedManifestIsNamed) {
  Vdrive vd(Vdrive::Autoload::off);
  std::string image = vd.scratch() / "disc-0009.iso";
  std::string manifest = vd.scratch() / "disc-0009.txt";
  writeFile(image, std::string(2048 * 20, 'd'));
  const std::string head = "disc disc-0009.iso\nmedium CD-R, 359849 blocks\n";
  struct Case {
    std::string text;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"disc disc-0009.iso\n", ": no medium line"},
      {head, ": no session line"},
      {"disc disc-0009.iso\nmedium CD-X, 5 blocks\n", "line 2: expected \"medium KIND, N blocks\""},
      {head + "session 1: blocks 0 to 20, finished\n", "line 3: a session is open, closed or"},
      {head + "session 2: blocks 0 to 20, open\n", "line 3: expected \"session N: blocks"},
      {head + "session 1: blocks 0 to 20, closed\nsession 2: blocks 30 to 40, open\n",
       "line 4: a session after a closed or incomplete one"},
      {head + "session 1: blocks 0 to 400000, open\n", ": the sessions end beyond the medium"},
      {head + "  track 01: data, start 0, 20 blocks, 40960 bytes\n", "a track before any session"},
      {head + "session 1: blocks 0 to 20, open\n  track 01: audio, start 0, 20 blocks, 4 bytes\n",
       "lists audio tracks: insert the directory of the disc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(manifest, c.text);
    ToolRun r = vd.control({"insert", "0,0,0", "CD-R", "--from", image});
    EXPECT_NE(r.status, 0);
    EXPECT_THAT(r.output, HasSubstr(manifest));
    EXPECT_THAT(r.output, HasSubstr(c.says));
  }

  // A text of another kind beside an image is no manifest: the image is one closed session.
  writeFile(manifest, "notes on this image\n");
  vd.insert("0,0,0", "CD-R", image);
  EXPECT_THAT(vd.status(), HasSubstr("session 1: 0-20 closed"));
}
