// The daemon's life: command line, detaching and the pid file, the start-up records, the
// signals and the bind retries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon/DaemonFixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string usageText() {
  return std::string("Kilnhost 2.5.1\n") + "Pyrelink network CD and DVD writing server\n" +
         "Usage: " + KILNHOST_BINARY + " [options]\n" + "\t--fg\t\tdo not go to the background\n" +
         "\t--stdout\twrite the log to stdout\n" + "\n";
}

bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// A socket listening on all addresses of `port`, as another program holding the port.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { release(); }
  bool bound() const { return bound_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace

class LifecycleTest : public DaemonFixture {};

// Anything but the two exact switches prints the usage and exits 0, and nothing else
// happens: no pid file, not even the configuration file that a start would generate.
TEST_F(LifecycleTest, UnknownSwitchPrintsUsageAndDoesNothingElse) {
  const std::vector<std::vector<std::string>> cases = {
      {"-fg"}, {"--FG"}, {"--Stdout"}, {"--fg", "--background"}, {"fg"}, {"--fg=1"}, {""}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ProgramResult result = daemon.runToEnd(args);
    EXPECT_EQ(result.exitCode(), 0);
    EXPECT_EQ(result.out, usageText());
    EXPECT_FALSE(std::filesystem::exists(daemon.pidFile()));
    EXPECT_FALSE(std::filesystem::exists(daemon.configFile()));
  }
}

// Either order and repeats: the daemon stays in the foreground (it is our own child and
// writes its own id to the pid file) and logs to standard output, banner and ids first.
TEST_F(LifecycleTest, SwitchesInAnyOrderKeepForegroundAndStdout) {
  const std::vector<std::vector<std::string>> cases = {
      {"--fg", "--stdout"}, {"--stdout", "--fg"}, {"--fg", "--fg", "--stdout"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    daemon.start(args);
    EXPECT_EQ(readFile(daemon.pidFile()), std::to_string(daemon.pid()) + "\n");
    std::string log = daemon.output();
    EXPECT_THAT(log, HasSubstr(" L1 *** Kilnhost 2.5.1, "));
    const std::string ids = "uid = " + std::to_string(::getuid()) +
                            ", euid = " + std::to_string(::geteuid()) +
                            ", gid = " + std::to_string(::getgid()) +
                            ", egid = " + std::to_string(::getegid());
    EXPECT_THAT(log, HasSubstr(" L1 " + ids + "\n"));
    EXPECT_FALSE(std::filesystem::exists(daemon.logDir() + "/log"));
    daemon.stop();
  }
}

// Without "--fg" the started program exits 0 at once and the process that goes on serving
// is its child, whose id the pid file holds.
TEST_F(LifecycleTest, BackgroundDaemonWritesChildPidToPidFile) {
  daemon.writeConfig();
  ProgramResult parent = daemon.runToEnd({"--stdout"}, {}, std::chrono::seconds(20));
  EXPECT_EQ(parent.exitCode(), 0);

  ASSERT_TRUE(daemon.waitFor([&] { return readFile(daemon.pidFile()); }, "\n"));
  std::string text = readFile(daemon.pidFile());
  pid_t child = std::stoi(text);
  EXPECT_EQ(text, std::to_string(child) + "\n");
  EXPECT_GT(child, 0);
  EXPECT_TRUE(processExists(child));

  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(DaemonProcess::isListening(daemon.port()) && DaemonProcess::handlersInstalled(child)) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    NativeClient client;
    client.setTimeout(30);
    EXPECT_TRUE(client.connect("127.0.0.1", daemon.port()).ok);
  }

  // Not our child: end it and watch it go.
  ::kill(child, SIGTERM);
  end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (processExists(child) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(processExists(child));
  EXPECT_THAT(readFile(daemon.path("run.stdout")),
              HasSubstr(" L1 sigTermHandler: preparing for termination\n"));
}

// SIGTERM (and SIGHUP) are taken by the main thread only, every other thread blocks them;
// SIGTERM ends the daemon with status 0 even while a client is connected.
TEST_F(LifecycleTest, SigTermLogsAndExitsWithStatusZero) {
  daemon.start();
  auto client = daemon.client();
  ASSERT_TRUE(daemon.greeting().ok);
  const std::string tasks = "/proc/" + std::to_string(daemon.pid()) + "/task";
  int others = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    bool main = task.path().filename() == std::to_string(daemon.pid());
    std::string status = readFile(task.path().string() + "/status");
    size_t at = status.find("SigBlk:");
    ASSERT_NE(at, std::string::npos);
    unsigned long long blocked = std::strtoull(status.c_str() + at + 7, nullptr, 16);
    EXPECT_EQ((blocked & (1ULL << (SIGTERM - 1))) != 0, !main) << task.path();
    EXPECT_EQ((blocked & (1ULL << (SIGHUP - 1))) != 0, !main) << task.path();
    if (!main) ++others;
  }
  EXPECT_GE(others, 2);  // the signal watcher and the connection

  daemon.sendSignal(SIGTERM);
  std::optional<int> status = daemon.waitExit();
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_THAT(daemon.output(), HasSubstr(" L1 sigTermHandler: preparing for termination\n"));
}

// The fatal signals end the daemon with 128 + the signal's number, after their record.
TEST_F(LifecycleTest, FatalSignalsExitWith128PlusSignal) {
  const struct {
    int signal;
    const char* record;
  } cases[] = {
      {SIGSEGV, "sigSegvHandler: preparing for termination"},
      {SIGBUS, "sigBusHandler: preparing for termination"},
      {SIGABRT, "sigAbrtHandler: preparing for termination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    daemon.start();
    daemon.sendSignal(c.signal);
    std::optional<int> status = daemon.waitExit();
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 128 + c.signal);
    EXPECT_THAT(daemon.output(), HasSubstr(std::string(" L1 ") + c.record + "\n"));
  }
}

// SIGHUP after the log file was moved away: the record goes to the old file, and what
// follows to a new file at the same path.
TEST_F(LifecycleTest, SigHupReopensMovedLogFile) {
  daemon.addConfigLine("logLevel=4");
  daemon.start({"--fg"});
  const std::string log = daemon.logDir() + "/log";
  const std::string moved = daemon.logDir() + "/log.1";
  ASSERT_THAT(readFile(log), HasSubstr("*** Kilnhost 2.5.1"));
  std::filesystem::rename(log, moved);

  daemon.sendSignal(SIGHUP);
  ASSERT_TRUE(daemon.waitFor([&] { return readFile(moved); },
                             " L1 sigHupHandler: reopening the log file\n"));
  ASSERT_TRUE(daemon.waitFor([&] { return std::filesystem::exists(log) ? "yes" : ""; }, "yes"));
  daemon.client();
  EXPECT_TRUE(daemon.greeting().ok);
  EXPECT_TRUE(daemon.waitFor([&] { return readFile(log); }, "Connection 1 accepted"));
  EXPECT_THAT(readFile(moved), Not(HasSubstr("Connection 1 accepted")));
  EXPECT_TRUE(daemon.running());
}

// SIGPIPE is only noted; the daemon goes on serving.
TEST_F(LifecycleTest, SigPipeIsLoggedAndIgnored) {
  daemon.addConfigLine("logLevel=4");
  daemon.start();
  daemon.sendSignal(SIGPIPE);
  EXPECT_TRUE(daemon.waitForOutput(" L4 sigPipeHandler: broken pipe\n"));
  daemon.client();
  EXPECT_TRUE(daemon.greeting().ok);
  EXPECT_TRUE(daemon.running());
}

// A port held by another program: the bind is retried (here 3 times, 50 ms apart, through
// the test hook) and start-up then fails with the port in the message.
TEST_F(LifecycleTest, BindGivesUpAfterItsRetries) {
  PortHolder holder(daemon.port());
  ASSERT_TRUE(holder.bound());
  daemon.writeConfig();
  ProgramResult result = daemon.runToEnd({"--fg", "--stdout"}, {"KilnhostBindRetry=3:50"});
  EXPECT_NE(result.exitCode(), 0);
  EXPECT_TRUE(WIFEXITED(result.status));
  EXPECT_THAT(result.err,
              HasSubstr("cannot bind socket to port " + std::to_string(daemon.port()) + "\n"));
}

// ... and a port that is freed while the daemon retries is taken.
TEST_F(LifecycleTest, BindSucceedsOncePortIsFreed) {
  PortHolder holder(daemon.port());
  ASSERT_TRUE(holder.bound());
  daemon.writeConfig();
  daemon.launch({"--fg", "--stdout"}, {"KilnhostBindRetry=600:50"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(daemon.running()) << daemon.stderrText();
  ASSERT_FALSE(daemon.output().find("*** Kilnhost") != std::string::npos);
  holder.release();
  ASSERT_TRUE(daemon.waitUntilAccepting());
  daemon.client();
  EXPECT_TRUE(daemon.greeting().ok);
}

// Started as root, the daemon runs as the configured user and group (and no other group),
// with the file creation mask 077, and the log files it found belong to that user.
TEST_F(LifecycleTest, DropsRootRightsToConfiguredUserAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  group* g = ::getgrgid(gid);
  ASSERT_NE(g, nullptr);
  daemon.setUserAndGroup("nobody", g->gr_name);
  // The sandbox must be the user's to use.
  ASSERT_EQ(::chmod(daemon.root().c_str(), 0755), 0);
  for (const std::string& dir : {daemon.spoolDir(), daemon.logDir(), daemon.homeDir(),
                                 daemon.exportDir(), daemon.configDir()}) {
    ASSERT_EQ(::chown(dir.c_str(), uid, gid), 0) << dir;
  }
  writeFile(daemon.logDir() + "/log", "");
  writeFile(daemon.logDir() + "/connects", "");
  daemon.start({"--fg"});

  std::string status = readFile("/proc/" + std::to_string(daemon.pid()) + "/status");
  const std::string u = std::to_string(uid);
  const std::string gs = std::to_string(gid);
  EXPECT_THAT(status, HasSubstr("\nUid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\n"));
  EXPECT_THAT(status, HasSubstr("\nGid:\t" + gs + "\t" + gs + "\t" + gs + "\t" + gs + "\n"));
  EXPECT_THAT(status, HasSubstr("\nGroups:\t" + gs + " \n"));
  EXPECT_THAT(status, HasSubstr("\nUmask:\t0077\n"));
  for (const char* name : {"/log", "/connects"}) {
    struct stat st;
    ASSERT_EQ(::stat((daemon.logDir() + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid) << name;
    EXPECT_EQ(st.st_gid, gid) << name;
  }
  EXPECT_THAT(daemon.logFile(), HasSubstr("uid = " + u + ", euid = " + u + ", gid = " + gs +
                                              ", egid = " + gs + "\n"));
  daemon.client();
  EXPECT_TRUE(daemon.greeting().ok) << daemon.greeting().text;
}
