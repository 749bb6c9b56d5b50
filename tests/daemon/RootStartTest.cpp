// The start-up as root in a deployment whose directories belong to the service user: links
// that user plants where root works (the log files, homeDir/bin, the generated texts, a pid
// file in a directory of the user's) do not lead root anywhere else. Each case plants its
// link, starts the real daemon as root with the service user configured, and checks that
// the file or directory the link points to is as it was and that the log names the link.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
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


// What a configuration file decides when the daemon reads it as root: the set-user-id copies
// and the user it runs as. Only a file that root alone can change may decide either; one the
// service user (or anyone) can write gets neither, and the log says which file and why.
struct ConfigFileRights {
  const char* what;
  bool serviceUsers;  // owned by the service user, else by root
  mode_t mode;
  bool trusted;
};

class ConfigFileRightsTest : public RootStartTest {
 protected:
  // Writes the configuration and gives it the owner and mode of `c`; the daemon's start
  // rewrites the content in place, so owner and mode stay.
  void prepareConfig(const ConfigFileRights& c) {
    daemon.writeConfig();
    const std::string config = daemon.configFile();
    ASSERT_EQ(::chown(config.c_str(), c.serviceUsers ? user.uid() : 0,
                      c.serviceUsers ? user.gid() : 0), 0);
    ASSERT_EQ(::chmod(config.c_str(), c.mode), 0);
    std::filesystem::remove_all(daemon.homeDir() + "/bin");
  }

  static constexpr ConfigFileRights cases[] = {
      {"root's, 0644", false, 0644, true},
      {"the service user's, 0644", true, 0644, false},
      {"root's, writable by all", false, 0666, false},
      {"root's, writable by its group", false, 0664, false},
      {"root's, writable by others but not its group", false, 0646, false},
  };
};

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(mode));
  return text;
}

TEST_F(ConfigFileRightsTest, OnlyRootsConfigurationGetsSetUserIdCopies) {
  daemon.setSimulation(false);
  daemon.addConfigLine("cdrecordPath=/bin/sh");
  for (const ConfigFileRights& c : cases) {
    SCOPED_TRACE(c.what);
    prepareConfig(c);
    daemon.start();
    const std::string log = daemon.output();
    daemon.stop();
    struct stat st;
    ASSERT_EQ(::stat(daemon.configFile().c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, c.serviceUsers ? user.uid() : 0u);
    ASSERT_EQ(st.st_mode & 07777, c.mode);
    const std::string copy = daemon.homeDir() + "/bin/sh";
    if (c.trusted) {
      ASSERT_EQ(::lstat(copy.c_str(), &st), 0) << log;
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 04710u);
      EXPECT_THAT(log, HasSubstr("prepared cdrecordPath = " + copy));
    } else {
      EXPECT_NE(::lstat(copy.c_str(), &st), 0) << "a set-user-id copy was made: " << log;
      EXPECT_THAT(log, HasSubstr("prepareProgram: no set-user-id copy of /bin/sh: configFile " +
                                 daemon.configFile() + " is owned by uid " +
                                 std::to_string(c.serviceUsers ? user.uid() : 0) +
                                 " with mode " + modeText(c.mode)))
          << log;
      EXPECT_THAT(log, HasSubstr("; nothing is made or removed in " + daemon.homeDir() + "/bin"))
          << log;
    }
  }
}

// A distrusted file names no path root works on at start-up: nothing below its homeDir is
// made or removed (a copy of another name there stands for a program of the system), and
// the log files in its logDir keep their owner. Here both are root's own.
TEST_F(ConfigFileRightsTest, DistrustedConfigurationLeadsRootNowhere) {
  daemon.setSimulation(false);
  daemon.addConfigLine("cdrecordPath=/bin/sh");
  daemon.addConfigLine("homeDir=" + rootOnly);
  daemon.addConfigLine("logDir=" + rootOnly + "/dir");
  for (const ConfigFileRights& c : cases) {
    if (c.trusted) continue;
    SCOPED_TRACE(c.what);
    makeRootOnly();
    std::filesystem::create_directories(rootOnly + "/bin");
    for (const char* name : {"/bin/sh", "/dir/log", "/dir/connects"}) {
      writeFile(rootOnly + name, "root's\n");
      ASSERT_EQ(::chmod((rootOnly + name).c_str(), 0600), 0) << name;
    }
    const std::string before = snapshot(rootOnly);
    prepareConfig(c);

    daemon.start();
    const std::string log = daemon.output();
    daemon.stop();

    EXPECT_EQ(snapshot(rootOnly), before);
    const std::string distrust = ": configFile " + daemon.configFile() + " is owned by uid";
    EXPECT_THAT(log, HasSubstr("prepareProgram: no set-user-id copy of /bin/sh" + distrust)) << log;
    EXPECT_THAT(log, HasSubstr("; nothing is made or removed in " + rootOnly + "/bin")) << log;
    EXPECT_THAT(log, HasSubstr("the files log and connects in " + rootOnly +
                               "/dir keep their owner" + distrust))
        << log;
  }
}

// The user the running daemon has, from /proc.
std::string uidLine(pid_t pid) {
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return "no Uid line";
  return status.substr(at + 1, status.find('\n', at + 1) - at - 1);
}

TEST_F(ConfigFileRightsTest, OnlyRootsConfigurationKeepsRoot) {
  daemon.setUserAndGroup("root", "root");
  for (const ConfigFileRights& c : cases) {
    SCOPED_TRACE(c.what);
    prepareConfig(c);
    daemon.start();
    const std::string uid = uidLine(daemon.pid());
    const std::string log = daemon.output();
    daemon.stop();
    if (c.trusted) {
      EXPECT_THAT(uid, ::testing::StartsWith("Uid:\t0\t0\t0\t0")) << log;
    } else {
      EXPECT_THAT(uid, ::testing::Not(::testing::ContainsRegex("\t0(\t|$)"))) << log;
      EXPECT_THAT(log, HasSubstr("user=root ignored: configFile " + daemon.configFile() +
                                 " is owned by uid"))
          << log;
    }
  }
}

// A distrusted file may name no user but its owner, when the owner alone can write it: a
// file of the service user's does not make the daemon another user, nor does a file of
// root's that its group can write make it the service user.
TEST_F(ConfigFileRightsTest, DistrustedConfigurationChoosesNoOtherUser) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const struct {
    ConfigFileRights rights;
    std::string named;
    uid_t namedUid;
  } choices[] = {
      {cases[1], "nobody", nobody->pw_uid},
      {cases[3], user.name(), user.uid()},
  };
  for (const auto& c : choices) {
    SCOPED_TRACE(std::string(c.rights.what) + ", naming " + c.named);
    daemon.setUserAndGroup(c.named, user.groupName());
    prepareConfig(c.rights);
    daemon.start();
    const std::string uid = uidLine(daemon.pid());
    const std::string log = daemon.output();
    daemon.stop();
    EXPECT_THAT(log, HasSubstr("user=" + c.named + " ignored: configFile " + daemon.configFile() +
                               " is owned by uid"))
        << log;
    EXPECT_THAT(uid, ::testing::Not(::testing::ContainsRegex("\t(0|" + std::to_string(c.namedUid) +
                                                             ")(\t|$)")))
        << log;
  }
}

// A port below 1024 is root's to give: a distrusted file gets only the ports the user it
// makes the daemon may bind, and a start-up that cannot bind its port stops with the reason.
TEST_F(ConfigFileRightsTest, DistrustedConfigurationGetsNoPortOfRoots) {
  int port = 0;
  for (int p = 1023; p > 600 && port == 0; --p) {
    if (!DaemonProcess::isListening(p)) port = p;
  }
  ASSERT_NE(port, 0);
  prepareConfig(cases[1]);
  // In place, so that owner and mode stay.
  std::string text = readFile(daemon.configFile());
  const size_t at = text.find("portNo=");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, text.find('\n', at) - at, "portNo=" + std::to_string(port));
  writeFile(daemon.configFile(), text);

  daemon.launch({"--fg", "--stdout"}, {"KilnhostBindRetry=2:10"});
  const std::optional<int> status = daemon.waitExit(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << "the daemon went on as root's: " << daemon.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  EXPECT_THAT(daemon.stderrText(), HasSubstr("cannot bind socket to port " + std::to_string(port)));
  EXPECT_THAT(daemon.stderrText(),
              HasSubstr(" (as user " + user.name() + ", not root: configFile " +
                        daemon.configFile() + " is owned by uid " + std::to_string(user.uid())));
}

// A configuration file that cannot be read leaves root nothing to go by: the start-up stops
// with the reason instead of going on with the built-in values.
TEST_F(RootStartTest, UnreadableConfigurationStopsTheStart) {
  const std::string config = daemon.configFile();
  const std::string elsewhere = daemon.path("elsewhere");
  const struct {
    const char* what;
    std::function<void()> make;
    const char* reason;
  } cases[] = {
      {"a second name of another file",
       [&] { ASSERT_EQ(::link(elsewhere.c_str(), config.c_str()), 0); }, ": not a plain file"},
      {"a symbolic link", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), config.c_str()), 0); },
       ": a symbolic link"},
      {"a directory", [&] { std::filesystem::create_directory(config); }, ": not a plain file"},
  };
  // No program is found, so that a start-up that goes on anyway copies none into the
  // built-in homeDir.
  daemon.setEnv("PATH=" + daemon.path("nobin"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    daemon.writeConfig();
    std::filesystem::rename(config, elsewhere);
    c.make();
    daemon.launch({"--fg", "--stdout"}, {"KilnhostBindRetry=2:10"});
    const std::optional<int> status = daemon.waitExit(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "the daemon went on: " << daemon.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_THAT(daemon.stderrText(), HasSubstr("can't open configFile " + config + c.reason));
    std::filesystem::remove_all(config);
    std::filesystem::remove(elsewhere);
  }
}

}  // namespace
