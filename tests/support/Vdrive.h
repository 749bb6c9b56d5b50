// A virtual-drive state directory for one test, and the programs of the tools directory run
// against it.
//
// A test target that uses this header needs the tools directory as a compile definition and
// the tools built first:
//   target_compile_definitions(my_tests PRIVATE KILN_TOOLS_BIN="${KILN_TOOLS_BIN}")
//   add_dependencies(my_tests kiln-vdrive)
// A daemon started by such a test finds the writing programs when its environment holds
// `Vdrive::environment()` (PATH with the tools first, KilnhostVdrive naming this directory).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/TempDir.h"

#ifndef KILN_TOOLS_BIN
#error "KILN_TOOLS_BIN must name the build's tools/bin directory (see the comment above)"
#endif

/// The end of one program run: its exit status (1000 + N when signal N ended it) and its
/// standard output and error, merged in the order written.
struct ToolRun {
  int status = -1;
  std::string output;
};

class Vdrive {
 public:
  enum class Autoload { on, off };

  /// A fresh state directory in a temporary directory, with pace 0 (no waiting) and autoload as
  /// asked. The default drives: a DVD writer 0,0,0 (/dev/scd0) and a reader 0,1,0 (/dev/scd1).
  explicit Vdrive(Autoload autoload = Autoload::on) : dir_(temp_ / "vdrive") {
    control({"set", "pace", "0"});
    control({"set", "autoload", autoload == Autoload::on ? "on" : "off"});
  }

  /// The build's tools/bin directory (every tool and role name of the virtual drive).
  static std::string toolsBin() { return KILN_TOOLS_BIN; }
  /// A program of the tools directory.
  static std::string tool(const std::string& name) { return toolsBin() + "/" + name; }

  /// The state directory (also what KilnhostVdrive holds for the programs run here).
  const std::string& dir() const { return dir_; }
  /// A scratch directory beside the state directory, removed with it.
  const TempDir& scratch() const { return temp_; }
  /// The output tray.
  std::string tray() const { return dir_ + "/out"; }
  /// The Nth disc of the output tray: "out/disc-000N.iso" (a data disc) or "out/disc-000N"
  /// (a disc with audio tracks), and its manifest "out/disc-000N.txt".
  std::string trayDisc(int n, bool audio = false) const {
    char name[32];
    std::snprintf(name, sizeof name, "/disc-%04d%s", n, audio ? "" : ".iso");
    return tray() + name;
  }
  std::string trayManifest(int n) const {
    char name[32];
    std::snprintf(name, sizeof name, "/disc-%04d.txt", n);
    return tray() + name;
  }
  /// The disc image of a drive (its data sessions at their start blocks), as the control
  /// command reports it.
  std::string discImage(const std::string& drive = "0,0,0") const {
    ToolRun r = control({"image", drive});
    std::string path = r.output.substr(0, r.output.find('\n'));
    return path;
  }

  /// The environment entries for a child that should use these drives.
  std::vector<std::string> environment() const {
    const char* path = std::getenv("PATH");
    return {"KilnhostVdrive=" + dir_, "PATH=" + toolsBin() + ":" + (path ? path : "/usr/bin:/bin")};
  }

  /// Runs `program` (a path, or a name looked up in PATH with the tools first) with `args`;
  /// standard input from `input` (a file; /dev/null when empty).
  ToolRun run(const std::string& program, const std::vector<std::string>& args,
              const std::string& input = "") const {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
      for (const std::string& entry : environment()) {
        size_t eq = entry.find('=');
        ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
      }
      int in = ::open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
      if (in < 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    ToolRun result;
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      result.output.append(buffer, n);
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return result;
  }
  /// Runs a shell command line (pipes allowed) with this environment.
  ToolRun shell(const std::string& command) const { return run("/bin/sh", {"-c", command}); }

  /// `kiln-vdrive ARGS...`.
  ToolRun control(const std::vector<std::string>& args) const {
    return run(tool("kiln-vdrive"), args);
  }
  /// The control commands that must work; a failure is reported to the test.
  void insert(const std::string& drive, const std::string& kind,
              const std::string& from = "") const {
    std::vector<std::string> args{"insert", drive, kind};
    if (!from.empty()) args.insert(args.end(), {"--from", from});
    expectOk(args);
  }
  void eject(const std::string& drive) const { expectOk({"eject", drive}); }
  void take(const std::string& drive) const { expectOk({"take", drive}); }
  void set(const std::string& name, const std::string& value) const {
    expectOk({"set", name, value});
  }
  /// `fault DRIVE NAME ARGS...` (a count, or the sense values and text, or megabytes).
  void fault(const std::string& drive, const std::string& name,
             const std::vector<std::string>& args = {}) const {
    std::vector<std::string> all{"fault", drive, name};
    all.insert(all.end(), args.begin(), args.end());
    expectOk(all);
  }
  std::string status() const { return control({"status"}).output; }

  /// Extracts the disc image `image` (a file of the output tray, or a drive's disc image) into
  /// the new directory `into` with xorriso, a reader independent of mkisofs: Rock Ridge names as
  /// written, the session the volume descriptors at the image's start lead to. A clean read
  /// exits 0 with no FAILURE or SORRY line; see `cleanRead`.
  ToolRun extract(const std::string& image, const std::string& into) const {
    return run("xorriso", {"-osirrox", "on", "-indev", image, "-extract", "/", into});
  }
  static bool cleanRead(const ToolRun& r) {
    return r.status == 0 && r.output.find("FAILURE") == std::string::npos &&
           r.output.find("SORRY") == std::string::npos;
  }

 private:
  void expectOk(const std::vector<std::string>& args) const {
    ToolRun r = control(args);
    std::string line;
    for (const std::string& a : args) line += " " + a;
    EXPECT_EQ(r.status, 0) << "kiln-vdrive" << line << ": " << r.output;
  }

  TempDir temp_;
  std::string dir_;
};
