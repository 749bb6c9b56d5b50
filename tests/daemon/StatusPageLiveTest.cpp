// The status page while a burn runs on the virtual drive: the writer's state, its percent
// with the progress bar, and the finished job as the newest row of the recent sessions.
// With Chromium installed, the same page rendered in English and German.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "daemon/BurnDaemonSupport.h"

#ifndef KILN_SHARE_DIR
#error "KILN_SHARE_DIR must name the installation web root"
#endif

extern char** environ;

namespace burntest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The browser program on PATH, if any.
std::optional<std::string> findChromium() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

// Runs headless Chromium with `args` and a fresh profile `profile`; what it printed.
std::string runBrowser(const std::string& program, const std::string& profile,
                       const std::vector<std::string>& args) {
  std::vector<std::string> argv{program, "--headless", "--disable-gpu", "--no-first-run",
                                "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--hide-scrollbars",
                                "--user-data-dir=" + profile};
  // The browser's own sandbox cannot run as root; anyone else keeps it.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const std::string out = profile + ".out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return "";
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "browser status " << status;
  return readFile(out);
}

bool isPng(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char signature[8] = {};
  in.read(signature, sizeof signature);
  return in && std::string(signature, 8) == "\x89PNG\r\n\x1a\n";
}

// The percent shown for a writing drive, as "&nbsp;37%" followed by its bar.
const std::regex kWritingRow(
    "writing \\(cdrecord\\)</td><td bgcolor=\"#ffffff\">&nbsp;([0-9]+)%<span class=\"bar\">"
    "<span style=\"width:([0-9]+)%\">");

class StatusPageLiveTest : public BurnDaemonTest {
 protected:
  void SetUp() override {
    std::filesystem::copy(KILN_SHARE_DIR, daemon.configDir(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
  }

  // Starts a burn of `megabytes` at the drive's own pace in a thread of its own: 2 MB take
  // some 3.5 s at the default 4x.
  void startBurn(int megabytes = 2, int speed = 4) {
    startBurnDaemon();
    vdrive("set pace 1");
    client_ = sessionWith({{"big.bin", std::string(static_cast<size_t>(megabytes) << 20, 'b')}});
    EXPECT_TRUE(client_->command("setSpeed " + std::to_string(speed)).ok);
    burner_ = std::thread([this] { result_ = answer(client_->command("burnSession")); });
  }
  // The status page as a browser preferring `language` gets it.
  std::string statusPage(const std::string& language = "en") {
    int fd = daemon.rawConnect();
    DaemonProcess::sendAll(fd, "GET /status.html HTTP/1.0\r\nAccept-Language: " + language +
                                   "\r\n\r\n");
    std::string page = DaemonProcess::receiveAll(fd);
    ::close(fd);
    return page;
  }
  // Waits until the page shows the writer writing; the page, or empty after 60 s.
  std::string waitForWriting() {
    for (int i = 0; i < 1200; ++i) {
      std::string page = statusPage();
      std::smatch m;
      if (std::regex_search(page, m, kWritingRow) && std::stoi(m[1]) > 0) return page;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
  void finishBurn() {
    if (burner_.joinable()) burner_.join();
    EXPECT_EQ(result_, "OK cdrecord success");
  }
  void TearDown() override {
    if (burner_.joinable()) burner_.join();
    client_.reset();
    BurnDaemonTest::TearDown();
  }

  std::unique_ptr<NativeClient> client_;
  std::thread burner_;
  std::string result_;
};

TEST_F(StatusPageLiveTest, WriterShowsStateAndPercentThenTheSessionRow) {
  startBurn();
  std::string page = waitForWriting();
  ASSERT_FALSE(page.empty()) << statusPage();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, kWritingRow));
  EXPECT_EQ(m[1], m[2]);  // the bar is as wide as the percent says
  EXPECT_LE(std::stoi(m[1]), 100);
  // The writer is number 0, as in the JSON status.
  EXPECT_THAT(page, HasSubstr("<tr><td bgcolor=\"#ffffff\">0</td><td bgcolor=\"#ffffff\">"));
  EXPECT_THAT(page, Not(HasSubstr("<tr><td bgcolor=\"#ffffff\">1</td><td bgcolor=\"#ffffff\">")));
  EXPECT_THAT(statusPage("de"), HasSubstr("schreibt (cdrecord)"));

  finishBurn();
  std::string after = statusPage();
  EXPECT_THAT(after, HasSubstr(">free</td>"));
  // The job's row: number 1, the end of the job, the job's user as the sessions file names
  // it, the size as people read it with the bytes written in its title, OK.
  std::ifstream sessions(daemon.logDir() + "/sessions");
  std::string date, time, user;
  ASSERT_TRUE(sessions >> date >> time >> user);
  EXPECT_TRUE(std::regex_search(
      after, std::regex("<tr><td bgcolor=\"#ffffff\">1</td><td bgcolor=\"#ffffff\">"
                        "[0-9]{4}-[0-9]{2}-[0-9]{2}</td>"
                        "<td bgcolor=\"#ffffff\">[0-9:]{8}</td><td align=\"center\" "
                        "bgcolor=\"#ffffff\">" + std::regex_replace(user, std::regex("[^A-Za-z0-9_]"), "\\$&") +
                        "</td><td align=\"right\" "
                        "bgcolor=\"#ffffff\" title=\"[0-9]+ bytes\">[0-9]\\.[0-9] MB</td>"
                        "<td bgcolor=\"#ffffff\">OK</td></tr>")))
      << after;
  EXPECT_THAT(after, Not(HasSubstr("@127.0.0.1")));
  // The amount written since the start, in the unit that fits it (not "0" of GB).
  EXPECT_TRUE(std::regex_search(after, std::regex("Written</td><td bgcolor=\"#ffffff\">"
                                                  "[0-9]\\.[0-9] MB</td>")))
      << after;
}

TEST_F(StatusPageLiveTest, BrowserRendersTheWritingDriveInEnglishAndGerman) {
  std::optional<std::string> chromium = findChromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh --with-browser)";
  // Some 10 s of writing: time for two runs of the browser on a busy machine.
  startBurn(3, 2);
  ASSERT_FALSE(waitForWriting().empty());
  const std::string url = "http://127.0.0.1:" + std::to_string(daemon.port()) + "/status.html";
  const struct {
    const char* language;
    const char* state;
    const char* heading;
  } cases[] = {
      {"en", "writing (cdrecord)", "<h2>Writers</h2>"},
      {"de", "schreibt (cdrecord)", "<h2>Brenner</h2>"},
  };
  // First what the browser shows while the drive writes, then the pictures.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const std::string profile = daemon.path(std::string("profile-dom-") + c.language);
    std::string dom =
        runBrowser(*chromium, profile, {std::string("--accept-lang=") + c.language, "--dump-dom", url});
    EXPECT_THAT(dom, HasSubstr(std::string("<html lang=\"") + c.language + "\">"));
    EXPECT_THAT(dom, HasSubstr(c.heading));
    EXPECT_THAT(dom, HasSubstr(c.state));
    EXPECT_TRUE(std::regex_search(dom, std::regex("&nbsp;[0-9]+%<span class=\"bar\">"))) << dom;
    EXPECT_THAT(dom, Not(HasSubstr("<i18n>")));
  }
  for (const auto& c : cases) {
    const std::string shot = std::string(KILN_SCREENSHOT_DIR) + "/status-" + c.language + ".png";
    std::filesystem::remove(shot);
    runBrowser(*chromium, daemon.path(std::string("profile-shot-") + c.language),
               {std::string("--accept-lang=") + c.language, "--window-size=1100,940",
                "--screenshot=" + shot, url});
    EXPECT_TRUE(isPng(shot)) << shot;
  }
  finishBurn();
}

}  // namespace
}  // namespace burntest
