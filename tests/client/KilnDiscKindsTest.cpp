// kiln's images, boot images and exported files: the command line, the checks made before
// the upload, the listing of the export directory, and the protocol lines against a
// scripted server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "FakeServer.h"
#include "KilnRun.h"
#include "client/DiscImage.h"
#include "client/Exports.h"
#include "client/Invocation.h"
#include "client/MultiServer.h"
#include "client/Upload.h"
#include "core/Exception.h"
#include "support/Loopback.h"
#include "support/TempDir.h"

namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Puts the program name in front, as argv has it, and so takes the words by value. The environment
// lookup answers null for every name, so a variable set on the machine running the tests cannot
// change a result.
Invocation parse(std::vector<const char*> words) {
  words.insert(words.begin(), "kiln");
  return parseInvocation(static_cast<int>(words.size()), words.data(),
                         [](const char*) -> const char* { return nullptr; });
}

// Turns both outcomes into a string, so a test compares one value. Only Exception is caught: any
// other type leaves the function and fails the test.
std::string parseError(std::vector<const char*> words) {
  try {
    parse(std::move(words));
  } catch (const Exception& e) {
    return e.message.str();
  }
  return "<accepted>";
}

TEST(KilnDiscKindsInvocation, AnImageIsWrittenWithoutTheFileSystemsOptions) {
  const Invocation image = parse({"burn", "--image", "--dvd", "--verify", "rescue.iso"});
  EXPECT_TRUE(image.image);
  // The whole vector is compared, order included, so a file-system option added by default, such
  // as setJoliet, would fail here.
  EXPECT_EQ(image.options, (std::vector<std::string>{"setMedium DVD+RW", "setVerify"}));

  const Invocation cd = parse({"burn", "--image", "--close", "rescue.iso"});
  // Without --dvd the expected list also holds setWarnIfNotEmpty, which the DVD+RW list above does
  // not have.
  EXPECT_EQ(cd.options, (std::vector<std::string>{"setCloseCD", "setWarnIfNotEmpty"}));

  const Invocation tree = parse({"burn", "--hfs", "--boot", "boot/a.img", "--server-file", "pub/x",
                                 "--server-file", "pub/y", "tree"});
  EXPECT_EQ(tree.bootImage, "boot/a.img");
  // A repeated --server-file adds to the list in the order given; a later one does not replace the
  // earlier.
  EXPECT_EQ(tree.serverFiles, (std::vector<std::string>{"pub/x", "pub/y"}));
  EXPECT_THAT(tree.options, Contains("setHFS"));
  EXPECT_THAT(tree.options, Contains("setJoliet"));  // Joliet stays on beside HFS

  // Exported files alone make a disc.
  EXPECT_EQ(parseError({"burn", "--server-file", "pub/x"}), "<accepted>");
  EXPECT_EQ(parseError({"burn", "--image", "--server-file", "pub/rescue.iso"}), "<accepted>");
  EXPECT_EQ(parse({"exports", "pub"}).args, (std::vector<std::string>{"pub"}));
}

TEST(KilnDiscKindsInvocation, RefusesWhatCannotGoTogether) {
  // Each row pairs the words after "kiln" with the complete message, so a change of wording in the
  // parser has to be made here too. The ".." rows show that a path is refused for holding such a
  // component, not for where it ends: "a/.." would come back to the export directory itself and is
  // still refused.
  const std::vector<std::pair<std::vector<const char*>, std::string>> cases = {
      {{"burn", "--image", "a.iso", "b.iso"},
       "--image writes one image: name one FILE, or one --server-file"},
      {{"burn", "--image", "--server-file", "x.iso", "a.iso"},
       "--image writes one image: name one FILE, or one --server-file"},
      {{"burn", "--image"}, "--image writes one image: name one FILE, or one --server-file"},
      {{"burn", "--image", "--boot", "b.img", "a.iso"},
       "--image writes the image as it is, and --boot belongs to a disc kiln makes of files: "
       "leave it out"},
      {{"burn", "--image", "--append", "a.iso"},
       "--image writes the image as it is, and --append belongs to a disc kiln makes of files: "
       "leave it out"},
      {{"burn", "--image", "--hfs", "a.iso"},
       "--image writes the image as it is, and --hfs belongs to a disc kiln makes of files: "
       "leave it out"},
      {{"audio", "--image", "a.wav"}, "--image is not an option of audio"},
      {{"burn", "--server-file", "pub/../../etc/passwd", "tree"},
       "--server-file pub/../../etc/passwd: a path of the server's export directory cannot "
       "lead out of it through \"..\""},
      {{"burn", "--server-file", "..", "tree"},
       "--server-file ..: a path of the server's export directory cannot lead out of it "
       "through \"..\""},
      {{"burn", "--server-file", "", "tree"},
       "--server-file takes a path of the server's export directory"},
      {{"exports", "a/.."},
       "exports a/..: a path of the server's export directory cannot lead out of it through "
       "\"..\""},
      {{"exports", "a", "b"}, "exports takes at most one PATH"},
  };
  for (const auto& [words, message] : cases) {
    // The word count is printed on failure only to help find the row; several rows share the same
    // count.
    EXPECT_EQ(parseError(words), message) << words.size();
  }
  // A name that only holds two points is no way out.
  EXPECT_EQ(parseError({"burn", "--server-file", "pub/..hidden/a..b", "tree"}), "<accepted>");
}

// Builds a tree of files under a temporary directory that each test gets anew, then asks for the
// boot image check on the upload planned from it. file() has to be called before check(), since
// the plan is made from what is on disk at that moment.
class KilnBootImage : public testing::Test {
 protected:
  // A file of `size` bytes in the tree, with `partitions` entries in an MBR partition table.
  void file(const std::string& name, uint64_t size, int partitions = 0) {
    const std::string path = dir / ("tree/" + name);
    // The name may hold directories, and the first call also makes the tree directory itself.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
      std::ofstream out(path, std::ios::binary);
      std::string mbr(512, '\0');
      // The partition table starts at byte 446 with entries of 16 bytes, and the type is byte 4 of
      // an entry: for i = 1 that is 446 + 16 + 4 = 466. A type other than zero marks the entry as
      // used. Only four entries fit, so partitions must not exceed 4; a fifth would write at 514,
      // past the 512 bytes.
      for (int i = 0; i < partitions; ++i) mbr[446 + 16 * static_cast<size_t>(i) + 4] = '\x83';
      // The signature 55 AA is written even with no partitions, so bare.img has a valid sector
      // whose table is empty.
      mbr[510] = '\x55';
      mbr[511] = '\xAA';
      if (size >= 512) out << mbr;
    }
    // The stream is closed by the end of the block above, so the sector is written out before the
    // size changes. Growing the file fills the rest with zeros, which saves writing 10 MB of data;
    // a size below 512 gets zeros alone.
    std::filesystem::resize_file(path, size);
  }
  // Returns the path as the check hands it back, or the message of its refusal. The planning
  // stands outside the try, so a failure there fails the test and is not mistaken for a refusal of
  // the boot image.
  std::string check(const std::string& path) {
    PlanOptions plan;
    const std::vector<UploadItem> items =
        planUpload({dir / "tree"}, plan, [](const std::string&) {});
    try {
      return checkBootImage(items, path);
    } catch (const Exception& e) {
      return e.message.str();
    }
  }
  TempDir dir;
};

// The sizes the server's choice of emulation and mkisofs take, and those they do not.
TEST_F(KilnBootImage, TakesWhatTheServerAndMkisofsTake) {
  file("boot/loader.bin", 2048);
  file("boot/floppy.img", 1474560);
  // One byte below the border of 10485760 (10 * 1024 * 1024), so it is accepted although it has no
  // partition; the next file is one byte larger and needs exactly one.
  file("boot/large.img", 10485759);
  file("boot/disk.img", 10485760, 1);
  file("boot/bare.img", 10485760, 0);
  file("boot/two.img", 12000000, 2);
  file("boot/empty.img", 0);
  const std::string tree = dir / "tree";
  // Path given, then either the path expected back or the message. Leading slashes are dropped, as
  // in //boot/floppy.img. The tree's contents form the disc's root, so a path that begins with the
  // tree's own name is not found, and ".." is refused even where it would lead back to an existing
  // file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"boot/loader.bin", "boot/loader.bin"},
      {"//boot/floppy.img", "boot/floppy.img"},
      {"boot/large.img", "boot/large.img"},
      {"boot/disk.img", "boot/disk.img"},
      {"boot/bare.img",
       "--boot boot/bare.img: " + tree +
           "/boot/bare.img is larger than 10485759 bytes, so it is started as a hard disk, and "
           "its partition table holds no partition: a hard-disk boot image needs exactly one"},
      {"boot/two.img",
       "--boot boot/two.img: " + tree +
           "/boot/two.img is larger than 10485759 bytes, so it is started as a hard disk, and "
           "its partition table holds 2 partitions: a hard-disk boot image needs exactly one"},
      {"boot/empty.img", "--boot boot/empty.img: " + tree +
                             "/boot/empty.img is empty, and a boot image holds what a computer "
                             "starts"},
      {"boot",
       "--boot boot: the disc would hold no such file; the boot image is a file of the tree, "
       "named from the disc's root (boot/boot.img for DIR/boot/boot.img)"},
      {"tree/boot/loader.bin",
       "--boot tree/boot/loader.bin: the disc would hold no such file; the boot image is a "
       "file of the tree, named from the disc's root (boot/boot.img for DIR/boot/boot.img)"},
      {"boot/../boot/loader.bin",
       "--boot boot/../boot/loader.bin: the boot image is named from the disc's root and "
       "cannot lie outside it through \"..\""},
  };
  for (const auto& [path, said] : cases) EXPECT_EQ(check(path), said) << path;
}

// A boot image among the server's exported files is the server's to find: kiln cannot see it.
TEST_F(KilnBootImage, AnExportedBootImageIsLeftToTheServer) {
  // The tree holds no boot image at all, so acceptance below can come only from the exported names
  // in the third argument.
  file("a.txt", 10);
  PlanOptions plan;
  const std::vector<UploadItem> items = planUpload({dir / "tree"}, plan, [](const std::string&) {});
  // An exported directory covers the paths beneath it, and the leading slash is dropped here too.
  EXPECT_EQ(checkBootImage(items, "/rescue/boot.img", {"rescue"}), "rescue/boot.img");
  EXPECT_EQ(checkBootImage(items, "grub.img", {"grub.img"}), "grub.img");
  // The match is by whole path components: rescue2 begins with the letters of rescue but is a
  // different name.
  EXPECT_THROW(checkBootImage(items, "rescue2/boot.img", {"rescue"}), Exception);
  // Lying under an exported name does not excuse "..", which is refused here as well.
  EXPECT_THROW(checkBootImage(items, "rescue/../../x", {"rescue"}), Exception);
}

// mkisofs writes the boot catalog as boot.catalog at the top, in place of a file of that name.
TEST_F(KilnBootImage, ATreesOwnBootCatalogIsNotLost) {
  // This image is acceptable by itself, as the sizes test shows, so the refusal comes from the
  // second file alone.
  file("boot/loader.bin", 2048);
  file("boot.catalog", 10);
  EXPECT_EQ(check("boot/loader.bin"),
            "--boot boot/loader.bin: the disc's boot catalog is written as boot.catalog at the "
            "top, and " +
                std::string(dir / "tree") + "/boot.catalog would be lost: rename it");
}

TEST(KilnExports, ReadsTheListLinesAsTheServerWritesThem) {
  const auto entry = [](const std::string& line) {
    const std::optional<ExportEntry> e = parseExportLine(line);
    if (!e) return std::string("<none>");
    return std::string(e->directory ? "d " : "f ") + std::to_string(e->size) + " [" + e->name +
           "]" +
           (e->audioKind.empty() ? "" : " " + e->audioKind + " " + std::to_string(e->seconds));
  };
  EXPECT_EQ(entry("f 1234 rescue.iso"), "f 1234 [rescue.iso]");
  // Spaces separate the fields of a line, so a space within a name arrives escaped.
  EXPECT_EQ(entry("d 4096 course%20material"), "d 4096 [course material]");
  // Latin-1 codes as %XX, others as %uXXXX, beyond U+FFFF as a surrogate pair.
  EXPECT_EQ(entry("f 1 caf%E9"), "f 1 [caf\xC3\xA9]");
  EXPECT_EQ(entry("f 1 %u65E5%u672C"), "f 1 [\xE6\x97\xA5\xE6\x9C\xAC]");
  // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, which is the four UTF-8
  // bytes expected; encoding each half separately would give six invalid ones.
  EXPECT_EQ(entry("f 1 %uD83D%uDE00.txt"), "f 1 [\xF0\x9F\x98\x80.txt]");
  EXPECT_EQ(entry("f 1 100%25"), "f 1 [100%]");
  EXPECT_EQ(entry("f 5292044 song.wav WAV 30"), "f 5292044 [song.wav] WAV 30");
  // An unknown type letter and a size that is no number yield no entry; neither throws.
  EXPECT_EQ(entry("x 1 name"), "<none>");
  EXPECT_EQ(entry("f big name"), "<none>");

  // A trailing slash does not count as an empty last component, neither for the name nor for the
  // parent.
  EXPECT_EQ(exportedName("pub/course/"), "course");
  EXPECT_EQ(exportParent("pub/course/"), "pub");
  EXPECT_EQ(exportParent("/rescue.iso"), "/");
  EXPECT_EQ(listedDirectory(""), "/");

  // The rows come out in name order although zeta.iso is given first. A directory shows a slash
  // and no size; sizes are in decimal megabytes, so 5292044 becomes 5.3 MB, and 90 seconds become
  // 1:30.
  const std::string text =
      exportsText("Files exported by h:1", {{"zeta.iso", false, 2500000, "", 0},
                                            {"course", true, 4096, "", 0},
                                            {"song.wav", false, 5292044, "WAV", 90}});
  EXPECT_EQ(text,
            "Files exported by h:1\n"
            "  name      size\n"
            "  course/\n"
            "  song.wav  5.3 MB, WAV 1:30\n"
            "  zeta.iso  2.5 MB\n"
            "\n");
}

// The exported files are the first server's: a burn of them is not sent to another one.
TEST(KilnDiscKindsServers, ABurnOfExportedFilesGoesToTheFirstServer) {
  // Both servers are down: asked, they would leave kiln no server to choose.
  const std::string list = "127.0.0.1:" + std::to_string(unusedLoopbackPort()) +
                           ",127.0.0.1:" + std::to_string(unusedLoopbackPort());
  const EnvLookup env = [](const char*) -> const char* { return nullptr; };
  std::vector<std::string> warnings;
  const auto warn = [&warnings](const std::string& w) { warnings.push_back(w); };
  Invocation exported = parse({"--server", list.c_str(), "burn", "--server-file", "pub/x"});
  const int first = exported.port;
  selectServer(exported, env, stdout, warn);
  // An unchanged port and no warning show that the choice among servers was skipped.
  EXPECT_EQ(exported.port, first);
  EXPECT_TRUE(warnings.empty());

  // The counterpart: the same list with a local tree does ask the servers and fails, so the result
  // above is due to --server-file.
  Invocation local = parse({"--server", list.c_str(), "burn", "tree"});
  EXPECT_THROW(selectServer(local, env, stdout, warn), Exception);
  EXPECT_FALSE(warnings.empty());
}

// TEST_F bodies are classes derived from this one, so they can use what KilnRun offers although it
// is inherited as protected.
class KilnDiscKindsProgram : public testing::Test, protected KilnRun {};

// An exported image is linked as the session's track: no byte of it is sent, and the list of
// its directory comes before the session.
TEST_F(KilnDiscKindsProgram, AnExportedImageIsLinkedAfterItIsFound) {
  FakeServer server(
      [&](FakeServer& s) {
        greet(s);
        okUntil(s, "list");
        // One HINT line for each entry, then OK ends the listing. The f line for rescue.iso is
        // what lets kiln go on to the session.
        s.write("HINT d 4096 old\nHINT f 4000000 rescue.iso\nOK list done\n");
        okUntil(s, "burnSession");
        s.write("OK cdrecord success\n");
        okUntil(s, "quit");
        s.write("OK\n");
      },
      true);
  Result r = run({"burn", "--image", "--server-file", "pub/rescue.iso"}, server.port());
  // The script fills received while kiln runs, so it is joined before the lines are looked at.
  server.join();
  EXPECT_EQ(r.status, 0) << r.err;
  // Gives the index of the first line equal to the text, or received.size() if there is none. In a
  // comparison with EXPECT_LT the left line must therefore have arrived, while a missing right
  // line would count as last.
  const auto at = [&](const std::string& line) {
    return std::find(server.received.begin(), server.received.end(), line) -
           server.received.begin();
  };
  EXPECT_LT(at("list pub"), at("newSession"));
  EXPECT_LT(at("newSession"), at("linkTrack pub/rescue.iso iso"));
  EXPECT_LT(at("linkTrack pub/rescue.iso iso"), at("burnSession"));
  // The prefix covers both putTrack and putFile.
  EXPECT_THAT(server.received, Not(Contains(StartsWith("put"))));
  EXPECT_THAT(server.received, Not(Contains("setRockRidge")));
}

// An uploaded image goes as one image track; a tree's boot image is named after the upload,
// with the exported files linked beside it.
TEST_F(KilnDiscKindsProgram, ImageTrackAndBootImageGoOutAsTheServerTakesThem) {
  std::filesystem::create_directories(dir / "tree/boot");
  std::ofstream(dir / "tree/boot/l.bin") << std::string(2048, 'l');
  std::string image(40000, '\0');
  // An ISO 9660 volume descriptor starts at sector 16, 16 * 2048 = 32768, with its type byte first
  // and the identifier CD001 from 32769. Five bytes replace five, so the size stays 40000.
  image.replace(32769, 5, "CD001");
  std::ofstream(dir / "rescue.iso", std::ios::binary) << image;
  std::string track;
  FakeServer imageServer(
      [&](FakeServer& s) {
        greet(s);
        okUntil(s, "putTrack");
        // The image follows its command as raw bytes, so exactly its length must be read; any
        // bytes left over would be taken for protocol lines.
        track = s.readBytes(image.size());
        s.write("OK file stored\n");
        okUntil(s, "burnSession");
        s.write("OK cdrecord success\n");
        okUntil(s, "quit");
        s.write("OK\n");
      },
      true);
  Result r = run({"burn", "--image", dir / "rescue.iso"}, imageServer.port());
  imageServer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(imageServer.received, Contains("putTrack iso 40000"));
  // Compared as a bool so that a failure does not print 40000 bytes twice.
  EXPECT_TRUE(track == image);

  FakeServer treeServer(
      [&](FakeServer& s) {
        greet(s);
        okUntil(s, "list");
        s.write("HINT f 10 notes.txt\nOK list done\n");
        okUntil(s, "putFile");
        s.readBytes(2048);
        s.write("OK file stored\n");
        okUntil(s, "burnSession");
        s.write("OK cdrecord success\n");
        okUntil(s, "quit");
        s.write("OK\n");
      },
      true);
  // The boot image is given with a leading slash and is expected on the wire without it, as
  // boot/l.bin.
  r = run({"burn", "--boot", "/boot/l.bin", "--server-file", "notes.txt", dir / "tree"},
          treeServer.port());
  treeServer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  const auto at = [&](const std::string& line) {
    return std::find(treeServer.received.begin(), treeServer.received.end(), line) -
           treeServer.received.begin();
  };
  // notes.txt has no directory part, so its parent, the top of the export directory, is listed as
  // "/".
  EXPECT_LT(at("list /"), at("newSession"));
  EXPECT_LT(at("linkFile notes.txt notes.txt"), at("setBootImage boot/l.bin"));
  EXPECT_LT(at("setBootImage boot/l.bin"), at("burnSession"));
  // burnSession stands only on the right side above, where a missing line would pass, so its
  // arrival is checked separately.
  EXPECT_LT(static_cast<size_t>(at("burnSession")), treeServer.received.size());
}

}  // namespace
