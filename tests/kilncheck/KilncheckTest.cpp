// Kilncheck run as the daemon runs it, on images that genisoimage makes from small trees.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/TempDir.h"

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::vector<std::string> lines;
  std::string last() const { return lines.empty() ? "" : lines.back(); }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.rfind("error:", 0) == 0) out.push_back(l);
    }
    return out;
  }
  /// The numbers of the progress lines, in order.
  std::vector<long> progress() const {
    std::vector<long> out;
    for (const std::string& l : lines) {
      size_t i = l.find_first_not_of(' ');
      if (i != std::string::npos && std::isdigit(static_cast<unsigned char>(l[i]))) {
        out.push_back(std::stol(l.substr(i)));
      }
    }
    return out;
  }
};

/// Runs Kilncheck with `args`, standard output and error merged, as the daemon reads it.
Result kilncheck(const std::vector<std::string>& args) {
  int pipeFds[2];
  EXPECT_EQ(::pipe(pipeFds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    std::vector<char*> argv{const_cast<char*>(KILNCHECK_PATH)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KILNCHECK_PATH, argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  Result run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    run.lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return run;
}

/// genisoimage with the daemon's own name options and `extra`, from `dir` into `image`.
void makeImage(const std::string& dir, const std::string& image, const std::string& extra) {
  std::string cmd = "genisoimage -quiet -follow-links -full-iso9660-filenames " + extra + " -o '" +
                    image + "' '" + dir + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::string pattern(size_t size, char seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
  return s;
}

/// A tree with what a session holds: nested directories, names that ISO 9660 cannot keep as
/// they are (case, blanks, several dots, a long name, a clash of two names that differ only in
/// case), an empty file, an empty directory and a file of a few megabytes.
void makeTree(const std::string& root) {
  fs::create_directories(root + "/Docs/sub dir/deeper");
  fs::create_directories(root + "/empty");
  writeFile(root + "/README", "read me\n");
  writeFile(root + "/Docs/report.final.v2.txt", "MARKER-report " + pattern(5000, 'a'));
  writeFile(root + "/Docs/sub dir/deeper/notes.md", "MARKER-notes " + pattern(300, 'b'));
  writeFile(root + "/Docs/a very long file name that goes on and on.text", "long\n");
  writeFile(root + "/Docs/a name longer than the sixty-four characters that Joliet names keep.txt",
            "longer\n");
  writeFile(root + "/dup.txt", "lower case\n");
  writeFile(root + "/DUP.txt", "upper case, longer\n");
  writeFile(root + "/archive.tar.gz", pattern(777, 'c'));
  writeFile(root + "/zero", "");
  writeFile(root + "/big.bin", "MARKER-big " + pattern(3 * 1024 * 1024 + 123, 'd'));
}

/// Flips one byte of `image` right after the first occurrence of `marker`.
void changeByteAfter(const std::string& image, const std::string& marker) {
  std::string bytes = readFile(image);
  size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos) << marker;
  bytes[at + marker.size() + 10] ^= 0x20;
  writeFile(image, bytes);
}

struct Naming {
  const char* name;
  const char* options;
};

class KilncheckNaming : public ::testing::TestWithParam<Naming> {
 protected:
  void SetUp() override {
    makeTree(src);
    makeImage(src, image, GetParam().options);
  }
  TempDir dir;
  std::string src = dir / "src";
  std::string image = dir / "disc.iso";
};

INSTANTIATE_TEST_SUITE_P(Names, KilncheckNaming,
                         ::testing::Values(Naming{"plainIso", ""},
                                           Naming{"rockRidge", "-rational-rock"},
                                           Naming{"joliet", "-joliet"},
                                           Naming{"rockRidgeAndJoliet", "-rational-rock -joliet"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(KilncheckNaming, FaithfulDiscMatchesWithProgressEveryMegabyte) {
  Result run = kilncheck({src, image});
  EXPECT_EQ(run.status, 0) << run.last();
  EXPECT_TRUE(run.errors().empty());
  EXPECT_THAT(run.last(), HasSubstr("matches"));
  // 3 MB and a bit: every whole megabyte is reported on its way.
  std::vector<long> mb = run.progress();
  for (long m : {0L, 1L, 2L, 3L}) EXPECT_THAT(mb, Contains(m));
}

TEST_P(KilncheckNaming, EachDifferenceIsReportedWithItsPath) {
  struct Case {
    const char* what;
    void (*spoil)(const std::string& src, const std::string& image);
    const char* path;
    const char* says;
    bool alone = true;  // the only difference
  };
  const Case cases[] = {
      {"changed byte", [](const std::string&, const std::string& image) {
         changeByteAfter(image, "MARKER-notes");
       }, "/Docs/sub dir/deeper/notes.md", "contents differ at byte 22"},
      {"missing file", [](const std::string& src, const std::string&) {
         writeFile(src + "/Docs/added later.txt", "not burned\n");
       }, "/Docs/added later.txt", "missing on the disc"},
      {"extra file", [](const std::string& src, const std::string&) {
         fs::remove(src + "/README");
       }, "/README", "on the disc but not in the source"},
      {"wrong size", [](const std::string& src, const std::string&) {
         writeFile(src + "/Docs/report.final.v2.txt", "MARKER-report " + pattern(5001, 'a'));
       }, "/Docs/report.final.v2.txt", "size differs"},
      {"truncated file", [](const std::string&, const std::string& image) {
         // The disc ends in the middle of the big file (a write that stopped early).
         std::string bytes = readFile(image);
         size_t at = bytes.find("MARKER-big");
         ASSERT_NE(at, std::string::npos);
         fs::resize_file(image, at + 1024 * 1024);
       }, "/big.bin", "disc ends after", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir fresh;
    std::string src2 = fresh / "src";
    std::string image2 = fresh / "disc.iso";
    makeTree(src2);
    makeImage(src2, image2, GetParam().options);
    c.spoil(src2, image2);
    Result run = kilncheck({src2, image2});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.errors(), Contains(AllOf(StartsWith(std::string("error: ") + c.path + ": "),
                                             HasSubstr(c.says))));
    EXPECT_THAT(run.last(), StartsWith("verify failed: "));
    if (c.alone) {
      EXPECT_EQ(run.errors().size(), 1u) << run.last();
      EXPECT_THAT(run.last(), HasSubstr(std::string(c.path) + ": " + c.says));
    }
  }
}

TEST(Kilncheck, RockRidgeLongNamesLinksAndDeepTrees) {
  // A name too long for its directory record (continued elsewhere), a symbolic link kept as a
  // link, and a tree deeper than ISO 9660 allows (mkisofs moves its bottom elsewhere).
  TempDir dir;
  std::string src = dir / "src";
  std::string deep = src + "/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10";
  fs::create_directories(deep);
  writeFile(deep + "/bottom.txt", "MARKER-bottom of the tree\n");
  writeFile(src + "/" + std::string(240, 'n'), "long name\n");
  fs::create_symlink("d1/d2", src + "/link");
  // Without -follow-links, so that the link stays one.
  std::string image = dir / "disc.iso";
  std::string cmd = "genisoimage -quiet -rational-rock -o '" + image + "' '" + src + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  Result good = kilncheck({src, image});
  EXPECT_EQ(good.status, 0) << good.last();

  fs::remove(src + "/link");
  fs::create_symlink("d1/d2/d3", src + "/link");
  changeByteAfter(image, "MARKER-bottom");
  Result bad = kilncheck({src, image});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.errors(), Contains("error: /link: link points to d1/d2 on the disc, to d1/d2/d3 in the source"));
  EXPECT_THAT(bad.errors(), Contains(StartsWith("error: /d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/bottom.txt: contents differ")));
}

TEST(Kilncheck, LaterSessionIsComparedWithFilesOfEarlierOnesLeftAlone) {
  TempDir dir;
  std::string first = dir / "first";
  std::string second = dir / "second";
  std::string disc = dir / "disc.img";
  fs::create_directories(first + "/old");
  writeFile(first + "/old/kept.txt", "from the first session\n");
  writeFile(first + "/replaced.txt", "first version\n");
  makeImage(first, disc, "-rational-rock -joliet");
  // The second session starts after the first, its lead-out and the next lead-in, as on a CD.
  long next = static_cast<long>(fs::file_size(disc) / 2048) + 11400;
  fs::create_directories(second + "/new");
  writeFile(second + "/new/added.txt", "MARKER-added second session\n");
  writeFile(second + "/replaced.txt", "second version, longer\n");
  std::string session = dir / "session2.iso";
  makeImage(second, session, "-rational-rock -joliet -C 0," + std::to_string(next) + " -M '" + disc + "'");
  std::string cmd = "dd if='" + session + "' of='" + disc + "' bs=2048 seek=" + std::to_string(next) +
                    " conv=notrunc status=none";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  Result good = kilncheck({second, disc});
  EXPECT_EQ(good.status, 0) << good.last();
  EXPECT_TRUE(good.errors().empty()) << good.errors()[0];

  // The first session alone is not what the last session holds.
  Result old = kilncheck({first, disc});
  EXPECT_EQ(old.status, 1);
  EXPECT_THAT(old.errors(), Contains(HasSubstr("/replaced.txt: size differs")));

  changeByteAfter(disc, "MARKER-added");
  Result bad = kilncheck({second, disc});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.errors(), Contains(StartsWith("error: /new/added.txt: contents differ")));
}

TEST(Kilncheck, ImageIsComparedByteForByte) {
  TempDir dir;
  makeTree(dir / "src");
  std::string image = dir / "track.iso";
  makeImage(dir / "src", image, "-rational-rock");
  std::string disc = dir / "disc.img";
  fs::copy_file(image, disc);

  Result same = kilncheck({image, disc});
  EXPECT_EQ(same.status, 0) << same.last();
  EXPECT_THAT(same.progress(), Contains(3L));

  std::string bytes = readFile(disc);
  size_t at = bytes.find("MARKER-big") + 5000;
  bytes[at] ^= 1;
  writeFile(disc, bytes);
  Result changed = kilncheck({image, disc});
  EXPECT_EQ(changed.status, 1);
  ASSERT_EQ(changed.errors().size(), 1u);
  EXPECT_THAT(changed.errors()[0], AllOf(StartsWith("error: " + disc + ": "),
                                         HasSubstr("at byte " + std::to_string(at)),
                                         HasSubstr("(1 of ")));
  EXPECT_THAT(changed.last(), HasSubstr("at byte " + std::to_string(at)));

  fs::resize_file(disc, 1024 * 1024);
  Result shorter = kilncheck({image, disc});
  EXPECT_EQ(shorter.status, 1);
  EXPECT_THAT(shorter.last(), HasSubstr("the disc ends after 1048576 bytes"));
}

TEST(Kilncheck, RunsThatCannotCompareSayWhyAndExitTwo) {
  TempDir dir;
  writeFile(dir / "not-iso", std::string(100000, 'x'));
  fs::create_directories(dir / "tree");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{}, "usage: Kilncheck [maxSpeed=N] SOURCE DEVICE"},
      {{"maxSpeed=fast", dir / "tree", dir / "not-iso"}, "usage:"},
      {{dir / "tree", dir / "missing"}, "cannot open " + dir / "missing"},
      {{dir / "missing", dir / "not-iso"}, "cannot open " + dir / "missing"},
      {{dir / "tree", dir / "not-iso"}, "no ISO 9660 file system"},
  };
  for (const Case& c : cases) {
    Result run = kilncheck(c.args);
    EXPECT_EQ(run.status, 2) << c.says;
    EXPECT_THAT(run.last(), AllOf(StartsWith("verify failed: "), HasSubstr(c.says)));
  }
  // maxSpeed only concerns a drive: with a file it changes nothing.
  makeTree(dir / "src");
  makeImage(dir / "src", dir / "disc.iso", "-rational-rock");
  EXPECT_EQ(kilncheck({"maxSpeed=4", dir / "src", dir / "disc.iso"}).status, 0);
}

}  // namespace
