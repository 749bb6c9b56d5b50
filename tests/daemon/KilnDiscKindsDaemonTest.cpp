// What kiln puts onto a disc besides a tree it uploads, against the real daemon on the
// virtual drive: an image file written as it is, a bootable disc, the server's exported
// files and images, and the refusals kiln makes before anything is sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/BurnDaemonSupport.h"

namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::Not;

namespace fs = std::filesystem;

class KilnDiscKindsDaemonTest : public burntest::BurnDaemonTest {
 protected:
  // A daemon on the virtual drive with the pages kiln reads (the configuration page), the
  // drives it detects (a CD and DVD writer at 0,0,0) and `medium` for what autoload puts in.
  void startServer(const std::string& medium, std::vector<std::string> lines = {}) {
    fs::copy(KILN_SHARE_DIR, daemon.configDir(), fs::copy_options::recursive);
    daemon.setEnv("KilnhostVdrive=" + stateDir());
    vdrive("reset");
    vdrive("set pace 0");
    vdrive("set medium " + medium);
    std::vector<std::string> all = {"mkisofsPath=" + tool("mkisofs-vdrive"),
                                    "mkisofsArgs=-input-charset utf-8",
                                    "waitForCD=1",
                                    "useUTF8=true",
                                    "maxCopies=5",
                                    "logLevel=4"};
    // A line of the test replaces the standard line of its key.
    for (const std::string& line : lines) {
      const std::string key = line.substr(0, line.find('=') + 1);
      std::erase_if(all, [&key](const std::string& l) { return l.rfind(key, 0) == 0; });
    }
    all.insert(all.end(), lines.begin(), lines.end());
    startDaemon(all);
  }

  // An ISO 9660 image `name` of a tree that holds a file of `bytes` bytes that do not repeat.
  std::string makeImage(const std::string& name, size_t bytes) {
    const std::string tree = daemon.path(name + ".tree");
    fs::create_directories(tree);
    std::string data(bytes, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    writeFile(tree + "/payload.bin", data);
    const std::string image = daemon.path(name);
    const int status =
        std::system(("genisoimage -quiet -R -V Rescue -o '" + image + "' '" + tree + "'").c_str());
    EXPECT_EQ(status, 0);
    return image;
  }

  // The bytes received of every connection the daemon recorded, in order.
  std::vector<std::string> receivedBytes() const {
    std::vector<std::string> out;
    for (const std::string& line : burntest::lines(statistics("connects"))) {
      const std::vector<std::string> record = burntest::words(line);
      out.push_back(record.size() > 4 ? record[4] : "?");
    }
    return out;
  }
};

// The disc is the image, byte for byte: on a CD with --verify, --copies and --close, and on a
// DVD+RW.
TEST_F(KilnDiscKindsDaemonTest, AnImageBecomesTheDiscAsItIs) {
  startServer("CD-R");
  const std::string image = makeImage("rescue.iso", 2 * 1024 * 1024 + 333);
  const auto [status, out] = runKiln("burn --image --verify --copies 2 --close rescue.iso");
  ASSERT_EQ(status, 0) << out;
  EXPECT_THAT(out, HasSubstr("upload: 100%"));
  EXPECT_THAT(out, HasSubstr("done: 2 discs written and verified"));
  EXPECT_THAT(out, Not(HasSubstr("the disc stays open")));
  ASSERT_TRUE(waitForDiscs(2));
  for (const std::string& disc : discs()) {
    EXPECT_EQ(commandOutput("cmp '" + image + "' '" + disc + "' 2>&1; echo $?"), "0\n") << disc;
  }
  // The upload is the image's bytes, sent once.
  EXPECT_THAT(receivedBytes(), Contains(std::to_string(fs::file_size(image))));

  // A DVD+RW takes the image through growisofs, a DVD+R through cdrecord.
  for (const char* medium : {"DVD+RW", "DVD+R"}) {
    SCOPED_TRACE(medium);
    vdrive(std::string("insert 0,0,0 ") + medium);
    const auto [dvdStatus, dvdOut] =
        runKiln(std::string("burn --image ") +
                (medium == std::string("DVD+R") ? "--dvd+r" : "--dvd") + " rescue.iso");
    ASSERT_EQ(dvdStatus, 0) << dvdOut << daemon.output();
    vdrive("eject 0,0,0");
  }
  ASSERT_TRUE(waitForDiscs(4));
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(commandOutput("cmp '" + image + "' '" + discs()[i] + "' 2>&1; echo $?"), "0\n") << i;
  }
}

// A bootable disc reports its boot image; an HFS hybrid disc carries the HFS volume's header
// in front of its ISO 9660 volume.
TEST_F(KilnDiscKindsDaemonTest, BootAndHFSShapeTheDiscKilnMakes) {
  // mkisofs converts no names from UTF-8 for HFS: the server names no character set then.
  startServer("CD-R", {"mkisofsArgs="});
  fs::create_directories(daemon.path("rescue/boot"));
  std::string loader(4096, '\0');
  for (size_t i = 0; i < loader.size(); ++i) loader[i] = static_cast<char>(i * 31);
  writeFile(daemon.path("rescue/boot/loader.bin"), loader);
  writeFile(daemon.path("rescue/README"), "start from this disc\n");

  const auto [status, out] = runKiln("burn --boot /boot/loader.bin rescue");
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(waitForDiscs(1));
  const std::string disc = discs().front();
  const std::string report =
      commandOutput("xorriso -indev '" + disc + "' -report_el_torito plain 2>&1");
  EXPECT_THAT(report, testing::ContainsRegex("El Torito img path : +1 +/boot/loader.bin"))
      << report;
  EXPECT_THAT(report, testing::ContainsRegex("El Torito boot img : +1 +BIOS +y +none")) << report;
  EXPECT_EQ(isoFile(disc, "/README"), "start from this disc\n");
  EXPECT_EQ(isoFile(disc, "/boot/loader.bin"), loader);
  EXPECT_NE(readFile(disc).substr(1024, 2), "BD");

  const auto [hfs, hfsOut] = runKiln("burn --hfs rescue");
  ASSERT_EQ(hfs, 0) << hfsOut;
  ASSERT_TRUE(waitForDiscs(2));
  const std::string hybrid = discs().back();
  EXPECT_EQ(readFile(hybrid).substr(1024, 2), "BD");  // the HFS master directory block
  EXPECT_EQ(isoFile(hybrid, "/README"), "start from this disc\n");
  EXPECT_THAT(commandOutput("isoinfo -d -i '" + hybrid + "'"), HasSubstr("Joliet"));
}

// Exported files go onto the disc beside the uploaded ones without being sent, and an
// exported image becomes the disc: the connects records count only the uploaded bytes.
TEST_F(KilnDiscKindsDaemonTest, ExportedFilesAndImagesAreWrittenWithoutAnUpload) {
  startServer("CD-R");
  fs::create_directories(daemon.exportDir() + "/course/week1");
  writeFile(daemon.exportDir() + "/course/week1/notes.txt", "week one\n");
  writeFile(daemon.exportDir() + "/installer.bin", std::string(300000, 'i'));
  const std::string image = makeImage("rescue.iso", 1024 * 1024);
  fs::rename(image, daemon.exportDir() + "/rescue.iso");
  fs::create_directories(daemon.path("mine"));
  writeFile(daemon.path("mine/own.txt"), "my own\n");

  const auto [listed, list] = runKiln("exports");
  ASSERT_EQ(listed, 0) << list;
  EXPECT_THAT(list, testing::ContainsRegex("course/ *\n"));
  EXPECT_THAT(list, testing::ContainsRegex("installer.bin +0.3 MB"));
  EXPECT_THAT(list, HasSubstr("rescue.iso"));
  const auto [inner, innerList] = runKiln("exports course");
  EXPECT_EQ(inner, 0) << innerList;
  EXPECT_THAT(innerList, HasSubstr("week1/"));

  const auto [status, out] = runKiln("burn --server-file course --server-file /installer.bin mine");
  ASSERT_EQ(status, 0) << out;
  ASSERT_TRUE(waitForDiscs(1));
  EXPECT_EQ(xorrisoFiles(discs().front()),
            (std::map<std::string, std::string>{{"course/week1/notes.txt", "week one\n"},
                                                {"installer.bin", std::string(300000, 'i')},
                                                {"own.txt", "my own\n"}}));

  const auto [imaged, imageOut] = runKiln("burn --image --server-file rescue.iso");
  ASSERT_EQ(imaged, 0) << imageOut;
  ASSERT_TRUE(waitForDiscs(2));
  EXPECT_EQ(commandOutput("cmp '" + daemon.exportDir() + "/rescue.iso' '" + discs().back() +
                          "' 2>&1; echo $?"),
            "0\n");
  // Only own.txt was sent; the image not at all. The listing connections sent nothing.
  const std::vector<std::string> bytes = receivedBytes();
  ASSERT_EQ(bytes.size(), 4u) << statistics("connects");
  EXPECT_EQ(bytes[2], "7");
  EXPECT_EQ(bytes[3], "0");
}

// What the server or the disc would refuse is refused in one sentence before a byte is sent.
TEST_F(KilnDiscKindsDaemonTest, EachRefusalComesBeforeAnythingIsSent) {
  startServer("CD-R");
  writeFile(daemon.path("empty.iso"), "");
  writeFile(daemon.path("notes.iso"), std::string(40000, 'n'));
  writeFile(daemon.path("archive.zip"), std::string("PK\x03\x04", 4) + std::string(40000, 'z'));
  writeFile(daemon.path("image.iso.gz"), std::string("\x1f\x8b\x08", 3) + std::string(40000, 'g'));
  // An image larger than a CD: only its descriptor is written, the rest is a hole.
  {
    std::ofstream large(daemon.path("huge.iso"), std::ios::binary);
    large.seekp(32769);
    large << "CD001";
  }
  fs::resize_file(daemon.path("huge.iso"), 750000000);
  fs::create_directories(daemon.path("tree/boot"));
  writeFile(daemon.path("tree/boot/loader.bin"), std::string(2048, 'b'));
  writeFile(daemon.path("outside.bin"), std::string(2048, 'o'));
  writeFile(daemon.exportDir() + "/shared.txt", "shared\n");
  struct Case {
    std::string args;
    std::string said;
  };
  const Case cases[] = {
      {"burn --image notes.iso",
       "kiln: notes.iso is not an ISO 9660 image: it has no volume descriptor (\"CD001\") at "
       "byte 32769\n"},
      {"burn --image archive.zip",
       "kiln: archive.zip is a ZIP archive, not an ISO 9660 image: unpack the image from it "
       "first\n"},
      {"burn --image image.iso.gz",
       "kiln: image.iso.gz is a gzip-compressed file, not an ISO 9660 image: unpack the image "
       "from it first\n"},
      {"burn --image empty.iso", "kiln: empty.iso is empty, and an ISO 9660 image is not\n"},
      {"burn --image tree",
       "kiln: tree is a directory, and --image writes an image file: burn the directory "
       "without --image\n"},
      {"burn --image huge.iso",
       "kiln: huge.iso holds 750.0 MB, more than a CD holds (737.0 MB): write it onto a DVD "
       "with --dvd\n"},
      {"burn --boot ../outside.bin tree",
       "kiln: --boot ../outside.bin: the boot image is named from the disc's root and cannot "
       "lie outside it through \"..\"\n"},
      {"burn --boot outside.bin tree",
       "kiln: --boot outside.bin: the disc would hold no such file; the boot image is a file "
       "of the tree, named from the disc's root (boot/boot.img for DIR/boot/boot.img)\n"},
      {"burn --boot boot tree",
       "kiln: --boot boot: the disc would hold no such file; the boot image is a file of the "
       "tree, named from the disc's root (boot/boot.img for DIR/boot/boot.img)\n"},
      {"burn --server-file ../shared.txt tree",
       "kiln: --server-file ../shared.txt: a path of the server's export directory cannot lead "
       "out of it through \"..\" (kiln --help shows the usage)\n"},
      {"exports sub/../..",
       "kiln: exports sub/../..: a path of the server's export directory cannot lead out of it "
       "through \"..\" (kiln --help shows the usage)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto [status, out] = runKiln(c.args);
    EXPECT_NE(status, 0);
    EXPECT_EQ(out, c.said);
  }
  // None of them reached the server; a missing export is found by a listing that sends
  // nothing, before the session is opened.
  EXPECT_EQ(statistics("connects"), "");
  const auto [status, out] = runKiln("burn --server-file missing.txt tree");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out,
            "kiln: --server-file missing.txt: the server exports no such file (kiln exports lists "
            "what it does)\n");
  fs::rename(daemon.path("huge.iso"), daemon.exportDir() + "/huge.iso");
  const auto [large, largeOut] = runKiln("burn --server-file huge.iso tree");
  EXPECT_EQ(large, 1);
  EXPECT_EQ(largeOut,
            "kiln: the session needs about 751.1 MB on the disc with the server's files, more than "
            "a CD holds (737.0 MB): burn it onto a DVD with --dvd, or in parts\n");
  const auto [largeImage, largeImageOut] = runKiln("burn --image --server-file huge.iso");
  EXPECT_EQ(largeImage, 1);
  EXPECT_EQ(largeImageOut,
            "kiln: the server's huge.iso holds 750.0 MB, more than a CD holds (737.0 MB): write it "
            "onto a DVD with --dvd\n");
  // A link of the export directory that leads out of it is listed, and refused by the
  // server when it is to be linked: before the tree is sent.
  ASSERT_EQ(::symlink(daemon.path("outside.bin").c_str(), (daemon.exportDir() + "/escape").c_str()),
            0);
  const auto [escape, escapeOut] = runKiln("burn --server-file escape tree");
  EXPECT_EQ(escape, 1);
  EXPECT_EQ(escapeOut,
            "kiln: --server-file escape: the server does not link it onto the disc (File escape "
            "does not exist on the server)\n");
  EXPECT_THAT(receivedBytes(), testing::ElementsAre("0", "0", "0", "0"));
  EXPECT_EQ(statistics("sessions"), "");
}

}  // namespace
