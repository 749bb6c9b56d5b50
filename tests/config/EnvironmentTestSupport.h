// A configuration directory with fake external programs for the environment checks: every
// program item names a fake in <dir>/bin that answers like the current Debian programs, and
// a test replaces the answers of the one it is about.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "config/Config.h"
#include "config/EnvironmentChecks.h"
#include "support/FakeTool.h"

namespace envtest {

/// What a reload left: the configuration error's message and hint (empty when none).
struct Outcome {
  std::string message;
  std::string hint;
};

inline Outcome outcomeOf(const Config& config) {
  auto error = config.configError();
  if (!error) return {};
  return {error->message.str(), error->hint.str()};
}

class EnvironmentTest : public configtest::ConfigDirTest {
 protected:
  void SetUp() override {
    ConfigDirTest::SetUp();
    for (const char* d : {"/home", "/log", "/spool", "/bin"}) {
      std::filesystem::create_directory(dir + d);
    }
    bin = dir + "/bin";
    fakes = dir + "/fake";
    ::setenv("KILN_FAKE_TOOLS", fakes.c_str(), 1);
    // Programs with simulation=true: the writing programs are the "-dummy" variants.
    tools = {
        {"cdrecord-dummy", fakeCdrecordAnswers()},
        {"growisofs-dummy", {{"--version", "* growisofs by <appro@fy.chalmers.se>, version 7.1,\n"}}},
        {"dvd+rw-format-dummy", {{"*", ""}}},
        {"mkisofs",
         {{"-version",
           "mkisofs 2.01 is not what you see here. This line is only a fake for too clever\n"
           "GUIs and other frontend applications. In fact, this program is:\n"
           "genisoimage 1.1.11 (Linux)\n"}}},
        {"mpg123", {{"--longhelp", "High Performance MPEG 1.0/2.0/2.5 Audio Player\n"
                                   "\tversion 1.31.2; written and copyright by Michael Hipp\n"
                                   "   --version          give name / version string\n"}}},
        {"ogg123", {{"--version", "ogg123 from vorbis-tools 1.4.2\n"}}},
        {"sox", {{"-h", "sox:      SoX v14.4.2\n\nUsage summary: [gopts] [[fopts] infile]...\n"}}},
        {"setScheduler", {{"*", ""}}},
        {"Kilncheck-dummy", {{"*", ""}}},
    };
  }

  /// Lines that pass the reload's own checks, with every program a fake in `bin`; a
  /// "name=value" line in `programs` replaces the line of that program.
  std::string base(const std::string& programs = "") const {
    return "user=" + configtest::userNameOf(::geteuid()) +
           "\ngroup=" + configtest::groupNameOf(::getegid()) + "\nhomeDir=" + dir +
           "/home\nlogDir=" + dir + "/log\nspoolDir=" + dir + "/spool\n" + programLines(programs);
  }

  std::string programLines(const std::string& replaced) const {
    std::string lines;
    for (const char* item : {"cdrecordPath=cdrecord", "cdrdaoPath=cdrdao",
                             "growisofsPath=growisofs", "DVDplusRW_formatPath=dvd+rw-format",
                             "mkisofsPath=mkisofs", "mpg123Path=mpg123", "ogg123Path=ogg123",
                             "soxPath=sox", "setSchedulerPath=setScheduler",
                             "verifyPath=Kilncheck"}) {
      std::string key(item, std::strchr(item, '=') - item);
      if (replaced.rfind(key + "=", 0) == 0) continue;
      lines += key + "=" + bin + "/" + (std::strchr(item, '=') + 1) + "\n";
    }
    return lines + replaced;
  }

  /// Writes the fakes of `tools` into `bin`.
  void writeTools() const {
    for (const auto& [name, answers] : tools) writeFakeTool(fakes, bin + "/" + name, answers);
  }

  /// A Config on `base()` (simulation on) plus `extra`, initialised and reloaded with the
  /// environment checks.
  std::unique_ptr<Config> reloaded(const std::string& extra = "",
                                   const std::string& simulation = "simulation=true\n",
                                   const std::string& programs = "") {
    writeTools();
    auto config = configWith(base(programs) + simulation + extra);
    config->setEnvironmentChecks([this](Config& c) { EnvironmentChecks(c, log).run(); });
    config->initialize();
    config->reload();
    return config;
  }

  std::string bin;
  std::string fakes;
  std::map<std::string, std::vector<FakeAnswer>> tools;
  configtest::SavedEnv savedFakes_{"KILN_FAKE_TOOLS"};
};

/// Runs `body` in a child process that has switched to user nobody and its group, and
/// returns what it wrote to the descriptor it was given. Needs root.
inline std::string asNobody(const std::function<std::string()>& body) {
  passwd* nobody = ::getpwnam("nobody");
  int fds[2];
  if (nobody == nullptr || ::pipe(fds) != 0) return "cannot start the child";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      result = "cannot switch to nobody";
    } else {
      result = body();
    }
    size_t done = 0;
    while (done < result.size()) {
      ssize_t n = ::write(fds[1], result.data() + done, result.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

}  // namespace envtest
