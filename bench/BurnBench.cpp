// A data session burned on the fly on the virtual drive at pace 0, against the same pipeline
// run by hand, in the same run:
//
//  1. daemon: the real binary burns a session of MB megabytes (uploaded first, not timed)
//     with "burnSession"; its own CPU time and that of its children (mkisofs and the
//     writing program) come from /proc/<pid>/stat before and after, the wall time is that of
//     the whole command (queue, reservation, size measurement, write, eject);
//  2. bare: "mkisofs ... | cdrecord-dummy ... -data -" started here, without a shell, with
//     the argument lists the daemon logged for its write, in the session's directory, onto a
//     fresh blank disc.
//
// Prints the daemon's CPU, the children's CPU (both summed over the rounds), both wall times
// (the shortest round of each) and the ratios daemon CPU / children CPU (target <= 1%) and
// daemon wall / bare wall (target <= 1.15).
//
//   kiln_bench_burn [MB] [rounds]   (defaults: 600, 3)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/DaemonProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

/// CPU seconds of a process: its own (user + system) and that of its children it waited for.
struct Cpu {
  double self = 0;
  double children = 0;
};

/// CPU seconds of every thread of `pid` from the scheduler's nanosecond counters, which are
/// finer than the clock ticks of "stat" (the daemon's share is a few ticks at most).
double threadCpuOf(pid_t pid) {
  double total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    std::istringstream in(readFile(task.path().string() + "/schedstat"));
    double ns = 0;
    in >> ns;
    total += ns / 1e9;
  }
  return total;
}

Cpu cpuOf(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command name in parentheses, which may hold blanks.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Fields 14-17 of the file (utime, stime, cutime, cstime) are 11-14 here.
  Cpu cpu;
  cpu.self = (std::stod(f.at(11)) + std::stod(f.at(12))) / tick;
  cpu.children = (std::stod(f.at(13)) + std::stod(f.at(14))) / tick;
  return cpu;
}

std::string tool(const std::string& name) { return std::string(KILN_TOOLS_BIN) + "/" + name; }

void vdrive(const std::string& state, const std::string& command) {
  std::string line = "KilnhostVdrive='" + state + "' " + tool("kiln-vdrive") + " " + command +
                     " >/dev/null 2>&1";
  if (std::system(line.c_str()) != 0) {
    std::fprintf(stderr, "kiln-vdrive %s failed\n", command.c_str());
    std::exit(1);
  }
}

/// The argument list of the `nth` (0, 1, ...) "Process: <program>" block of the log after the
/// last occurrence of `after`.
std::vector<std::string> loggedCommand(const std::string& log, const std::string& after, int nth) {
  size_t at = log.rfind(after);
  if (at == std::string::npos) return {};
  for (int i = 0; i <= nth; ++i) {
    at = log.find("Process: <", at + 1);
    if (at == std::string::npos) return {};
  }
  size_t open = at + 10;
  std::vector<std::string> argv{log.substr(open, log.find(">\n", open) - open)};
  std::istringstream in(log.substr(log.find('\n', at) + 1));
  for (std::string line; std::getline(in, line);) {
    size_t arg = line.find(": <");
    if (arg == std::string::npos || line.back() != '>' || line.find("Process:") != std::string::npos) break;
    // "HHMMSS Tnnnnn L4 %8d: <arg>"
    std::string number = line.substr(0, arg);
    number = number.substr(number.find_last_not_of("0123456789") + 1);
    if (std::to_string(argv.size()) != number) break;
    argv.push_back(line.substr(arg + 3, line.size() - arg - 4));
  }
  return argv;
}

pid_t spawnIn(const std::string& dir, const std::vector<std::string>& argv, int in, int out,
              const std::string& state) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(129);
    ::setenv("KilnhostVdrive", state.c_str(), 1);
    if (in >= 0) ::dup2(in, 0);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(out >= 0 ? out : null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(128);
  }
  return pid;
}

/// The bare pipeline: its wall seconds, or a negative number when a program failed.
double barePipeline(const std::string& dir, const std::vector<std::string>& mkisofs,
                    const std::vector<std::string>& cdrecord, const std::string& state) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  auto start = Clock::now();
  pid_t producer = spawnIn(dir, mkisofs, -1, fds[1], state);
  pid_t writer = spawnIn(dir, cdrecord, fds[0], -1, state);
  ::close(fds[0]);
  ::close(fds[1]);
  int a = 0;
  int b = 0;
  ::waitpid(producer, &a, 0);
  ::waitpid(writer, &b, 0);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  bool ok = WIFEXITED(a) && WEXITSTATUS(a) == 0 && WIFEXITED(b) && WEXITSTATUS(b) == 0;
  return ok ? seconds : -seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int megabytes = argc > 1 ? std::atoi(argv[1]) : 600;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  DaemonProcess daemon;
  const std::string state = daemon.path("vdrive");
  vdrive(state, "reset");
  vdrive(state, "set pace 0");
  daemon.setEnv("KilnhostVdrive=" + state);
  for (const std::string& line :
       {std::string("CDwriters=0,0,0"), "cdrecordPath=" + tool("cdrecord"),
        std::string("mkisofsPath=mkisofs"), std::string("mkisofsArgs=-input-charset utf-8"),
        std::string("logLevel=4"), std::string("waitForCD=1"),
        "maxMBytesPerSession=" + std::to_string(megabytes + 100),
        "maxMBytesInSpoolDir=" + std::to_string(2 * megabytes + 200)}) {
    daemon.addConfigLine(line);
  }
  daemon.start();
  auto client = daemon.client();
  client->command("setProtocol 1");  // no tool lines for the client
  client->command("newSession bench");

  // The session: files of 32 MB (the last one shorter), uploaded untimed.
  const size_t kFile = 32u << 20;
  std::string chunk(kFile, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 7919) >> 5);
  size_t total = static_cast<size_t>(megabytes) << 20;
  for (size_t done = 0, n = 0; done < total; done += kFile, ++n) {
    size_t size = std::min(kFile, total - done);
    Reply r = client->command("putFile file" + std::to_string(n) + ".bin " +
                                  std::to_string(size) + " 644 0",
                              std::string_view(chunk.data(), size));
    if (!r.ok) {
      std::fprintf(stderr, "upload failed: %s\n", r.text.c_str());
      return 1;
    }
  }

  std::string status = readFile("/proc/" + std::to_string(daemon.pid()) + "/status");
  size_t rss = status.find("VmRSS:");
  std::fprintf(stderr, "uploaded %d MB (daemon %d, %s)\n", megabytes, daemon.pid(),
               status.substr(rss, status.find('\n', rss) - rss).c_str());
  std::string trackDir;
  for (const auto& entry : std::filesystem::directory_iterator(daemon.spoolDir())) {
    if (std::filesystem::is_directory(entry.path() / "track001")) trackDir = entry.path() / "track001";
  }

  // Each round: the daemon's burn, then the bare pipeline. CPU times add up over the rounds;
  // of the wall times the shortest counts (the machine is shared).
  double daemonCpu = 0;
  double daemonTicks = 0;
  double childCpu = 0;
  double daemonWall = 1e9;
  double bareWall = 1e9;
  for (int round = 1; round <= rounds; ++round) {
    if (round > 1) client->command("openSession bench");  // a burn closes the session
    Cpu before = cpuOf(daemon.pid());
    double threadsBefore = threadCpuOf(daemon.pid());
    auto start = Clock::now();
    Reply burn = client->command("burnSession");
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    Cpu after = cpuOf(daemon.pid());
    double threadsAfter = threadCpuOf(daemon.pid());
    if (!burn.ok) {
      std::fprintf(stderr, "burnSession failed: %s\n", burn.text.c_str());
      return 1;
    }
    // The daemon's threads live on through the burn (the connection stays open), so their
    // counters cover all of its own work; "stat" shows the same in clock ticks.
    daemonCpu += threadsAfter - threadsBefore;
    daemonTicks += after.self - before.self;
    childCpu += after.children - before.children;
    daemonWall = std::min(daemonWall, wall);

    // The same write by hand, with the arguments the daemon used, onto a fresh blank disc.
    std::string log = daemon.output();
    // mkisofs is started first, then cdrecord (the programs as the daemon prepared them).
    std::vector<std::string> mkisofs = loggedCommand(log, "Server::run_cdrecord2", 0);
    std::vector<std::string> cdrecord = loggedCommand(log, "Server::run_cdrecord2", 1);
    if (mkisofs.size() < 2 || cdrecord.size() < 2) {
      std::fprintf(stderr, "the daemon's argument lists are not in its log\n");
      return 1;
    }
    vdrive(state, "eject 0,0,0");
    vdrive(state, "insert 0,0,0 CD-R");
    double bare = barePipeline(trackDir, mkisofs, cdrecord, state);
    if (bare < 0) {
      std::fprintf(stderr, "the bare pipeline failed\n");
      return 1;
    }
    bareWall = std::min(bareWall, bare);
    // Taken out for good: a disc put in by hand would come back at the next load.
    vdrive(state, "take 0,0,0");
    std::fprintf(stderr, "round %d: daemon %.3f s, bare %.3f s\n", round, wall, bare);
  }

  std::printf("session: %d MB burned on the fly at pace 0, %d rounds\n", megabytes, rounds);
  std::printf("daemon CPU:               %8.3f s  (stat in clock ticks: %.2f s)\n", daemonCpu,
              daemonTicks);
  std::printf("mkisofs + writer CPU:     %8.3f s\n", childCpu);
  std::printf("daemon burnSession wall:  %8.3f s  (shortest round)\n", daemonWall);
  std::printf("bare pipeline wall:       %8.3f s  (shortest round)\n", bareWall);
  std::printf("CPU ratio daemon / tools: %8.4f %%  (target <= 1 %%)\n",
              childCpu > 0 ? 100.0 * daemonCpu / childCpu : 0.0);
  std::printf("wall ratio daemon / bare: %8.3f    (target <= 1.15)\n", daemonWall / bareWall);
  return 0;
}
