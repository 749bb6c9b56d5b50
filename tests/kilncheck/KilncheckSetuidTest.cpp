// Kilncheck installed as the package installs it (set-user-id root, 4750 for the service's
// group) and run by a member of that group: it reads only what the caller may read, and says
// nothing of what lies in files the caller could not open.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/CommandOutput.h"
#include "support/SetuidCopy.h"
#include "support/TempDir.h"

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

namespace fs = std::filesystem;

/// A loop device over `file` for the test's life (root: 0660 root:disk), or none.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& file) {
    std::string out = commandOutput("losetup -f --show '" + file + "' 2>/dev/null");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (out.rfind("/dev/loop", 0) == 0) path_ = out;
  }
  ~LoopDevice() {
    if (!path_.empty()) std::system(("losetup -d " + path_ + " 2>/dev/null").c_str());
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// The opens of one file since the watch began, told by inotify.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  bool ok() const { return fd_ >= 0; }
  /// How often the file was opened since the last call (the events are queued at the open).
  int opens() {
    int count = 0;
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->mask & IN_OPEN) ++count;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  }

 private:
  int fd_;
};

class KilncheckSetuid : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make users and set-user-id copies";
    if (!haveUseradd()) GTEST_SKIP() << "useradd is missing";
    group_ = std::make_unique<TestGroup>("kcg");
    member_ = std::make_unique<TestUser>("kcu", *group_);
    bin_ = std::make_unique<SetuidDir>(KILN_SETUID_TEST_DIR);
    std::string why = setuidUnavailable(*bin_, *group_, *member_);
    if (!why.empty()) GTEST_SKIP() << why;
    kilncheck_ = bin_->install(KILNCHECK_PATH, "Kilncheck", group_->gid());
    ASSERT_FALSE(kilncheck_.empty());
    // Files of the test: the member may enter the directory; what root keeps to itself is
    // marked as such.
    ASSERT_EQ(::chmod(files_.path().c_str(), 0755), 0);
  }

  /// A file owned by root with `mode`.
  std::string rootFile(const std::string& name, const std::string& text, mode_t mode) {
    std::string path = files_ / name;
    writeFile(path, text);
    EXPECT_EQ(::chown(path.c_str(), 0, 0), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  UserRun check(const std::string& source, const std::string& device) {
    return runAs(*member_, {kilncheck_, source, device});
  }

  TempDir files_;
  std::unique_ptr<TestGroup> group_;
  std::unique_ptr<TestUser> member_;
  std::unique_ptr<SetuidDir> bin_;
  std::string kilncheck_;
};

// What the probe that recovered a root-only file a byte at a time relied on: a comparison
// of the secret with a guess, or a guess with the secret, that tells where they part.
TEST_F(KilncheckSetuid, RootOnlyFilesAreRefusedWithoutAWordOfTheirContents) {
  const std::string secret = "root:$6$secret-hash:19000:0:99999:7:::\n";
  std::string hidden = rootFile("shadow-like", secret, 0600);
  std::string guess = rootFile("guess", "root:$6$s", 0644);
  std::string longer = rootFile("guess-longer", secret + "and more", 0644);
  struct Case {
    const char* what;
    std::string source, device;
  };
  const Case cases[] = {
      {"secret as the source", hidden, guess},
      {"secret as the disc", guess, hidden},
      {"secret as the disc, a longer guess", longer, hidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserRun run = check(c.source, c.device);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_THAT(run.output, AllOf(HasSubstr("cannot open " + hidden + ": Permission denied"),
                                  Not(HasSubstr("byte")), Not(HasSubstr("differs")),
                                  Not(HasSubstr("ends after")), Not(HasSubstr(" has "))))
        << run.output;
  }
  // The same comparison of what the member may read still works.
  std::string copy = rootFile("guess-copy", "root:$6$s", 0644);
  UserRun same = check(guess, copy);
  EXPECT_EQ(same.status, 0) << same.output;
  UserRun apart = check(longer, guess);
  EXPECT_EQ(apart.status, 1) << apart.output;
}

TEST_F(KilncheckSetuid, RootOnlyDirectoryIsRefusedWithoutItsNames) {
  // A disc the member may read, and a source tree only root may list.
  std::string src = files_ / "src";
  fs::create_directories(src);
  writeFile(src + "/public.txt", "on the disc\n");
  std::string image = files_ / "disc.iso";
  ASSERT_EQ(
      std::system(("genisoimage -quiet -rational-rock -o '" + image + "' '" + src + "' 2>/dev/null")
                      .c_str()),
      0);
  ASSERT_EQ(::chmod(image.c_str(), 0644), 0);
  std::string hidden = files_ / "private";
  fs::create_directories(hidden + "/inner-secret-dir");
  writeFile(hidden + "/secret-name-of-a-file", "x");
  ASSERT_EQ(::chmod(hidden.c_str(), 0700), 0);

  UserRun run = check(hidden, image);
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_THAT(run.output, AllOf(HasSubstr("cannot open " + hidden + ": Permission denied"),
                                Not(HasSubstr("secret-name")), Not(HasSubstr("inner-secret")),
                                Not(HasSubstr("missing on the disc"))))
      << run.output;

  // A tree the member may read, one of whose directories is root's: its names stay unsaid.
  fs::create_directories(src + "/closed/secret-below");
  ASSERT_EQ(::chmod((src + "/closed").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(src.c_str(), 0755), 0);
  UserRun partly = check(src, image);
  EXPECT_NE(partly.status, 0) << partly.output;
  EXPECT_THAT(partly.output, Not(HasSubstr("secret-below"))) << partly.output;

  // Without the closed directory the member's own tree matches its disc.
  fs::remove_all(src + "/closed");
  UserRun good = check(src, image);
  EXPECT_EQ(good.status, 0) << good.output;
}

TEST_F(KilncheckSetuid, BlockDeviceThatIsNoOpticalDriveIsOpenedWithTheCallersRights) {
  // A loop device (0660 root:disk) over a root-only file: root could read it, the member not.
  const std::string secret = "block device secret " + std::string(4000, 'z');
  std::string backing = rootFile("backing", secret, 0600);
  LoopDevice loop(backing);
  if (loop.path().empty()) GTEST_SKIP() << "no loop device to be had (losetup)";
  std::string guess = rootFile("guess", "block device s", 0644);
  // By its own name, and by a link to it as "/dev/cdrom" leads to a drive.
  std::string link = files_ / "cdrom";
  fs::create_symlink(loop.path(), link);
  for (const std::string& device : {loop.path(), link}) {
    SCOPED_TRACE(device);
    UserRun run = check(guess, device);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_THAT(run.output, AllOf(HasSubstr("cannot open " + device + ": Permission denied"),
                                  Not(HasSubstr("byte")), Not(HasSubstr("differs"))))
        << run.output;
  }
}

// An optical drive in a directory only root may search: with root's rights Kilncheck would
// find and open it for the member. A block device of the test stands in for the drive there;
// whether Kilncheck opens it is what the watch tells.
TEST_F(KilncheckSetuid, ADeviceInADirectoryTheCallerCannotSearchIsNotReached) {
  std::string backing = rootFile("backing", std::string(4096, 'd'), 0600);
  LoopDevice loop(backing);
  if (loop.path().empty()) GTEST_SKIP() << "no loop device to be had (losetup)";
  struct stat device;
  ASSERT_EQ(::stat(loop.path().c_str(), &device), 0);
  const std::string closed = files_ / "closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  const std::string node = closed + "/cdrom";
  if (::mknod(node.c_str(), S_IFBLK | 0666, device.st_rdev) != 0) {
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  }
  std::string guess = rootFile("guess", "d", 0644);
  OpenWatch watch(node);
  ASSERT_TRUE(watch.ok());
  // The watch sees an open of the node.
  int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  ASSERT_EQ(watch.opens(), 1);

  UserRun run = check(guess, node);
  EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_THAT(run.output, HasSubstr("cannot open " + node + ": Permission denied")) << run.output;
  EXPECT_EQ(watch.opens(), 0);
}

}  // namespace
