// The status page of a real daemon, rendered by headless Chromium in English and German.
// Skipped when no chromium is installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/DaemonProcess.h"

#ifndef KILN_SHARE_DIR
#error "KILN_SHARE_DIR must name the installation web root"
#endif

// Loads a daemon's front page in headless Chromium, once per language, and checks both the
// resulting DOM and a screenshot. Each language takes two browser runs with separate profiles: one
// dumps the DOM to standard output, the other writes a PNG. The browser is spawned without a
// shell, its output goes to a file beside the profile, and that file is read back after the
// process ends. The web root and the writer's config line are in place before the daemon starts.
extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The browser program on PATH, if any.
std::optional<std::string> findChromium() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      // An empty PATH entry stands for the current directory, so "/usr/bin::/bin" also tries
      // "./chromium" between the two.
      std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

// Runs the browser with `args` and a fresh profile below `profile`; its standard output.
std::string runBrowser(const std::string& program, const std::string& profile,
                       std::vector<std::string> args) {
  std::vector<std::string> argv{program, "--headless", "--disable-gpu", "--no-first-run",
                                "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--hide-scrollbars",
                                "--user-data-dir=" + profile};
  // The browser's own sandbox cannot run as root; anyone else keeps it.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  // These pointers lead into the strings of `argv`, so `argv` must not grow or change from here
  // until the spawn.
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  // The output goes to a file and not a pipe, so a large DOM cannot block the browser while the
  // parent sits in waitpid.
  const std::string out = profile + ".out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself. The failure is recorded without ending the test,
  // and the empty text fails the caller's DOM checks too.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return "";
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "browser status " << status;
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool isPng(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char signature[8] = {};
  in.read(signature, sizeof signature);
  // A missing file or one shorter than eight bytes leaves the stream failed, so it counts as no
  // PNG.
  return in && std::string(signature, 8) == "\x89PNG\r\n\x1a\n";
}

TEST(StatusPageBrowser, RendersTheDemoPageInEnglishAndGerman) {
  std::optional<std::string> chromium = findChromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh --with-browser)";

  DaemonProcess daemon;
  // Without overwrite_existing the copy would throw on the first file that the configuration
  // directory already holds.
  std::filesystem::copy(KILN_SHARE_DIR, daemon.configDir(),
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::overwrite_existing);
  daemon.addConfigLine("CDwriters=0,0,0");
  daemon.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(daemon.port()) + "/";

  const struct {
    const char* language;
    const char* writers;
    // The tags around the word make it match only as the whole text of a cell, not as part of a
    // sentence.
    const char* free;
    const char* sessions;
  } cases[] = {
      {"en", "<h2>Writers</h2>", ">free</td>", "<h2>Recent sessions</h2>"},
      {"de", "<h2>Brenner</h2>", ">frei</td>", "<h2>Letzte Brennvorgänge</h2>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const std::string profile = daemon.path(std::string("profile-") + c.language);
    const std::string accept = std::string("--accept-lang=") + c.language;
    std::string dom = runBrowser(*chromium, profile + "-dom", {accept, "--dump-dom", url});
    EXPECT_THAT(dom, HasSubstr(std::string("<html lang=\"") + c.language + "\">"));
    EXPECT_THAT(dom, HasSubstr(c.writers));
    EXPECT_THAT(dom, HasSubstr(c.free));
    EXPECT_THAT(dom, HasSubstr(c.sessions));
    EXPECT_THAT(dom, Not(HasSubstr("<i18n>")));

    const std::string shot =
        std::string(KILN_SCREENSHOT_DIR) + "/status-" + c.language + ".png";
    // A picture left by an earlier run would otherwise pass the check even if this browser run
    // wrote none.
    std::filesystem::remove(shot);
    runBrowser(*chromium, profile + "-shot",
               {accept, "--window-size=1280,900", "--screenshot=" + shot, url});
    EXPECT_TRUE(isPng(shot)) << shot;
  }
}

}  // namespace
