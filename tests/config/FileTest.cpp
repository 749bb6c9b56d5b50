// File: path normalisation, existence, PATH search, directory creation and removal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "ConfigTestSupport.h"
#include "config/File.h"

namespace {

namespace fs = std::filesystem;

// Checks File against plain path strings and against real entries in a temporary directory. The
// table of paths needs no disk, since it covers only how a string is cleaned and split. The other
// tests share a fixture that makes a fresh directory before the test and deletes it afterwards, so
// what they create lies below dir. The PATH test also changes state of the whole process, the
// variable and the current directory, so it must put both back before others run.
struct PathCase {
  const char* given;
  const char* path;
  const char* name;
  const char* parent;
};

// The root has an empty name and is its own parent. A bare name such as cdrecord also gets "/" as
// its parent, not ".".
TEST(FileTest, NormalisesAndSplitsPaths) {
  const PathCase cases[] = {
      {"/var/spool/Kilnhost//", "/var/spool/Kilnhost", "Kilnhost", "/var/spool"},
      {"/", "/", "", "/"},
      {"///", "/", "", "/"},
      {"/etc", "/etc", "etc", "/"},
      {"a/b/", "a/b", "b", "a"},
      {"cdrecord", "cdrecord", "cdrecord", "/"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.given);
    File f{String(c.given)};
    EXPECT_EQ(f.getPath(), c.path);
    EXPECT_EQ(f.getName(), c.name);
    EXPECT_EQ(f.getParent(), c.parent);
  }
}

class FileDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kiln-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // With an error_code, remove_all() reports failure without throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string dir;
};

TEST_F(FileDirTest, ExistsAndIsDirectory) {
  configtest::writeText(dir + "/plain", "x");
  // Existence follows links: the target gone is never created, so the dangling link counts as
  // absent.
  fs::create_symlink(dir + "/gone", dir + "/dangling");
  fs::create_directory_symlink(dir, dir + "/linkToDir");
  const std::tuple<std::string, bool, bool> cases[] = {
      {dir, true, true},
      {dir + "/plain", true, false},
      {dir + "/gone", false, false},
      {dir + "/dangling", false, false},
      {dir + "/linkToDir/", true, true},
  };
  for (const auto& [path, exists, isDirectory] : cases) {
    SCOPED_TRACE(path);
    File f{String(path)};
    EXPECT_EQ(f.exists(), exists);
    EXPECT_EQ(f.isDirectory(), isDirectory);
  }
}

TEST_F(FileDirTest, FindsInPathWithEmptyEntryAsCurrentDirectory) {
  configtest::SavedEnv savedPath("PATH");
  fs::create_directory(dir + "/bin");
  configtest::writeText(dir + "/bin/tool", "");
  configtest::writeText(dir + "/here", "");
  fs::path cwd = fs::current_path();
  fs::current_path(dir);

  ::setenv("PATH", ("/nonexistent::" + dir + "/bin").c_str(), 1);
  File here{String("here")};
  EXPECT_EQ(here.findInPath(), "here");
  File tool{String("tool")};
  EXPECT_EQ(tool.findInPath(), dir + "/bin/tool");
  // A successful search also changes the object: before it, the parent of the bare name tool would
  // have been "/".
  EXPECT_EQ(tool.getName(), "tool");
  EXPECT_EQ(tool.getParent(), dir + "/bin");

  ::setenv("PATH", ("/nonexistent:" + dir + "/bin").c_str(), 1);
  File notHere{String("here")};
  EXPECT_EQ(notHere.findInPath(), "here");
  // A name with a slash is not searched for, and one that is not found comes back unchanged.
  File withSlash{String("bin/tool")};
  EXPECT_EQ(withSlash.findInPath(), "bin/tool");
  File absent{String("no-such-tool")};
  EXPECT_EQ(absent.findInPath(), "no-such-tool");

  ::unsetenv("PATH");
  File noPath{String("tool")};
  EXPECT_EQ(noPath.findInPath(), "tool");
  fs::current_path(cwd);
}

TEST_F(FileDirTest, MkdirsCreatesEveryLevelPrivate) {
  File nested{String(dir + "/a/b/c/")};
  ASSERT_TRUE(nested.mkdirs());
  for (const char* d : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st;
    ASSERT_EQ(::stat((dir + d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // A directory that already exists counts as success; a plain file at the path or above it does
  // not.
  EXPECT_TRUE(nested.mkdirs());

  configtest::writeText(dir + "/plain", "x");
  EXPECT_FALSE(File(String(dir + "/plain/sub")).mkdirs());
  EXPECT_FALSE(File(String(dir + "/plain")).mkdirs());
}

TEST_F(FileDirTest, RemoveTreeDoesNotFollowLinks) {
  fs::create_directory(dir + "/outside");
  configtest::writeText(dir + "/outside/keep", "keep");
  fs::create_directories(dir + "/tree/sub/deeper");
  configtest::writeText(dir + "/tree/file", "x");
  configtest::writeText(dir + "/tree/sub/deeper/file", "x");
  fs::create_directory_symlink(dir + "/outside", dir + "/tree/sub/toDir");
  fs::create_symlink(dir + "/outside/keep", dir + "/tree/toFile");
  fs::create_directory_symlink(dir + "/outside", dir + "/topLink");

  File(String(dir + "/tree/")).removeTree();
  // symlink_status() looks at the link itself. Plain exists() would follow it and judge the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/tree")));
  File(String(dir + "/topLink")).removeTree();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/topLink")));
  EXPECT_EQ(configtest::readText(dir + "/outside/keep"), "keep");

  File(String(dir + "/outside/keep")).removeTree();
  EXPECT_FALSE(fs::exists(dir + "/outside/keep"));
  File(String(dir + "/never-was")).removeTree();
}

}  // namespace
