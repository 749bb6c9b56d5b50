// The start-up as root in a deployment whose directories belong to the service user: links
// that user plants where root works (the log files, homeDir/bin, the generated texts, a pid
// file in a directory of the user's) do not lead root anywhere else. Each case plants its
// link, starts the real daemon as root with the service user configured, and checks that
// the file or directory the link points to is as it was and that the log names the link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "daemon/DaemonFixture.h"

using ::testing::HasSubstr;

namespace {

// A system user of its own with a group of the same name, made by useradd for one test and
// removed again with userdel, whatever the test's outcome.
class TemporaryUser {
 public:
  TemporaryUser() : name_("kilnsvc" + std::to_string(::getpid())) {
    const std::string add =
        "useradd --system --user-group --no-create-home --home-dir /nonexistent "
        "--shell /usr/sbin/nologin " + name_ + " >/dev/null 2>&1";
    if (std::system(add.c_str()) != 0) return;
    passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) return;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    group* gr = ::getgrgid(gid_);
    if (gr != nullptr) group_ = gr->gr_name;
    made_ = true;
  }
  ~TemporaryUser() {
    if (::getpwnam(name_.c_str()) != nullptr) {
      std::system(("userdel -f " + name_ + " >/dev/null 2>&1").c_str());
    }
    if (::getgrnam(name_.c_str()) != nullptr) {
      std::system(("groupdel " + name_ + " >/dev/null 2>&1").c_str());
    }
  }
  TemporaryUser(const TemporaryUser&) = delete;
  TemporaryUser& operator=(const TemporaryUser&) = delete;

  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  const std::string& groupName() const { return group_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  std::string group_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

// Owner, mode and content of a path (links not followed), or "missing".
std::string snapshot(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  std::string text = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                     std::to_string(st.st_mode & 07777);
  if (S_ISREG(st.st_mode)) {
    const std::string content = readFile(path);
    text += content.size() <= 64 ? " [" + content + "]"
                                 : " " + std::to_string(content.size()) + " bytes";
  }
  if (S_ISDIR(st.st_mode)) {
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      text += " " + entry.path().filename().string() + "=" + snapshot(entry.path().string());
    }
  }
  return text;
}

class RootStartTest : public DaemonFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the start-up as root needs root";
    if (!user.made()) GTEST_SKIP() << "useradd could not make a service user";
    daemon.setUserAndGroup(user.name(), user.groupName());
    // As a deployment has it: the sandbox may be passed through, the service's directories
    // are the user's, and next to them lies what only root may touch.
    ASSERT_EQ(::chmod(daemon.root().c_str(), 0755), 0);
    runDir = daemon.path("run");
    std::filesystem::create_directories(runDir);
    for (const std::string& dir : {daemon.spoolDir(), daemon.logDir(), daemon.homeDir(),
                                   daemon.exportDir(), daemon.configDir(), runDir}) {
      ASSERT_EQ(::chown(dir.c_str(), user.uid(), user.gid()), 0) << dir;
    }
    rootOnly = daemon.path("rootonly");
    daemon.setEnv("pidFile=" + runDir + "/pid");
    daemon.addConfigLine("logLevel=4");
  }

  // What only root may touch, made afresh for each case.
  void makeRootOnly() {
    std::filesystem::remove_all(rootOnly);
    std::filesystem::create_directories(rootOnly + "/dir");
    ASSERT_EQ(::chmod(rootOnly.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((rootOnly + "/dir").c_str(), 0700), 0);
    writeFile(rootOnly + "/dir/keep", "root's own\n");
    writeFile(rootOnly + "/secret", "root's secret\n");
    writeFile(rootOnly + "/empty", "");
    for (const char* name : {"/dir/keep", "/secret", "/empty"}) {
      ASSERT_EQ(::chmod((rootOnly + name).c_str(), 0600), 0) << name;
    }
  }

  // Plants `link` -> `target` as the service user would: the link is the user's. A hard
  // link stands for a system that lets users link files of others (fs.protected_hardlinks
  // off); only root can make one here.
  void plant(const std::string& target, const std::string& link, bool hard) {
    std::filesystem::remove_all(link);
    if (hard) {
      ASSERT_EQ(::link(target.c_str(), link.c_str()), 0) << link;
    } else {
      ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
      ASSERT_EQ(::lchown(link.c_str(), user.uid(), user.gid()), 0) << link;
    }
  }

  TemporaryUser user;
  std::string runDir;
  std::string rootOnly;
};

struct PlantedLink {
  const char* what;
  // The link below the sandbox and what it points to below the root-only directory.
  const char* link;
  const char* target;
  bool hard = false;
  // What follows the link's path in the log, when not ": a symbolic link" or, for a hard
  // link, ": not a plain file".
  const char* record = nullptr;
};

TEST_F(RootStartTest, PlantedLinksLeadRootNowhere) {
  const PlantedLink cases[] = {
      {"the log file", "log/log", "secret"},
      {"the connection statistics", "log/connects", "secret"},
      {"the directory of the set-user-id copies", "home/bin", "dir"},
      {"the greeting, to a file that does not exist", "conf/greeting", "nologin"},
      {"the wait-for-disc text, to an empty file", "conf/waitForCD", "empty"},
      {"the pid file in a directory of the user's", "run/pid", "secret"},
      {"a second name of root's file as the log file", "log/log", "secret", true},
      // Root passes it over at the first read; the reload as the user, whose rights do not
      // reach root's file, then fails where the failure is logged.
      {"a second name of root's empty file as the wait-for-disc text", "conf/waitForCD", "empty",
       true, "\n"},
      {"a second name of root's file as the pid file", "run/pid", "secret", true},
  };
  for (const PlantedLink& c : cases) {
    SCOPED_TRACE(c.what);
    // The texts a first start writes, so that only the planted one is missing.
    for (const char* text : {"/greeting", "/waitForCD"}) {
      writeFile(daemon.configDir() + text, "hello\n");
    }
    makeRootOnly();
    const std::string link = daemon.path(c.link);
    const std::string target = rootOnly + "/" + c.target;
    plant(target, link, c.hard);
    const std::string before = snapshot(rootOnly);

    daemon.start();
    const std::string log = daemon.output();
    daemon.stop();

    EXPECT_EQ(snapshot(rootOnly), before);
    const std::string record =
        c.record != nullptr ? c.record : c.hard ? ": not a plain file" : ": a symbolic link";
    EXPECT_THAT(log, HasSubstr(link + record)) << log;
    // The daemon came up as the user all the same.
    EXPECT_THAT(log, HasSubstr("uid = " + std::to_string(user.uid()) + ", euid = "));
    std::filesystem::remove(link);
  }
}

}  // namespace
