// The real Kilnhost binary in a sandbox of its own: a temporary configuration on a free
// loopback port, temporary spool, log, home and export directories, a stand-in for the mail
// program first on PATH, and the daemon's standard output (its log with "--stdout") in a
// file. Used by the daemon tests (through DaemonFixture) and by the daemon benchmarks, so it
// does not depend on the test framework: failures throw std::runtime_error.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <pwd.h>

#include "client/NativeClient.h"
#include "support/FakeTool.h"
#include "support/TempDir.h"

#ifndef KILNHOST_BINARY
#error "KILNHOST_BINARY must name the Kilnhost executable"
#endif

/// One recorded run of the mail stand-in.
struct RecordedMail {
  /// The arguments, one per entry, as the daemon passed them.
  std::vector<std::string> args;
  /// What it wrote to the program's standard input.
  std::string body;
};

/// What a program run to its end printed, and how it ended.
struct ProgramResult {
  /// The raw wait status; see `exitCode`.
  int status = -1;
  std::string out;
  std::string err;
  /// The exit status, or -1 when the program did not exit normally.
  int exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

/// Lines of the command protocol read from a raw connection, up to a final reply.
struct RawReply {
  std::vector<std::string> lines;
  /// The final "OK ..." or "ERR ..." line, empty when the connection ended first.
  std::string final;
};

class DaemonProcess {
 public:
  using Clock = std::chrono::steady_clock;

  /// Lays out the sandbox and picks a port; nothing runs yet.
  DaemonProcess() {
    for (const char* dir : {"conf", "spool", "log", "home", "export", "bin", "fakebin", "mail"}) {
      std::filesystem::create_directories(root_ / dir);
    }
    port_ = freePort();
    writeMailStandIn();
    // The virtual drive's programs of the build where they exist, fakes for the others.
    writeFakeVirtualDrive(root_ / "fake", root_ / "fakebin");
    for (const char* name : {"cdrecord-dummy", "cdrdao-dummy", "growisofs-dummy",
                             "dvd+rw-format-dummy", "setScheduler", "Kilncheck", "Kilncheck-dummy"}) {
      std::string built = toolsBin() + "/" + name;
      std::string fake = root_ / ("fakebin/" + std::string(name));
      if (!toolsBin().empty() && ::access(built.c_str(), X_OK) == 0) std::filesystem::remove(fake);
    }
  }

  /// The build's directory of the virtual drive and our own programs; empty when this build
  /// has none (then fakes stand in for all of them).
  static std::string toolsBin() {
#ifdef KILN_TOOLS_BIN
    return KILN_TOOLS_BIN;
#else
    return "";
#endif
  }
  /// Where the configuration's program `name` is: the build's, or the fake in the sandbox.
  std::string program(const std::string& name) const {
    std::string fake = root_ / ("fakebin/" + name);
    return std::filesystem::exists(fake) ? fake : toolsBin() + "/" + name;
  }
  ~DaemonProcess() { stop(); }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // --- the sandbox ---

  const std::string& root() const { return root_.path(); }
  std::string path(const std::string& name) const { return root_ / name; }
  std::string configFile() const { return root_ / "conf/config"; }
  std::string configDir() const { return root_ / "conf"; }
  std::string spoolDir() const { return root_ / "spool"; }
  std::string logDir() const { return root_ / "log"; }
  std::string homeDir() const { return root_ / "home"; }
  std::string exportDir() const { return root_ / "export"; }
  /// Where the pid file goes (environment "pidFile").
  std::string pidFile() const { return root_ / "pid"; }
  int port() const { return port_; }

  /// A configuration line ("key=value") written after the standard ones; a later line for
  /// the same key wins where the configuration lets later lines win.
  void addConfigLine(const std::string& line) { extraLines_.push_back(line); }
  /// Gives the daemon a status server on a port of its own ("statusPortNo"); `start` then
  /// also waits until the daemon itself listens there, and takes a fresh port when another
  /// program got this one first.
  void useStatusPort() { statusPort_ = freePort(); }
  /// The status port in use (0 without `useStatusPort`).
  int statusPort() const { return statusPort_; }
  /// An environment entry ("NAME=value") for the daemon, added to or replacing ours.
  void setEnv(const std::string& entry) { extraEnv_.push_back(entry); }
  /// A program with its arguments that `launch` runs in front of the daemon's path and
  /// arguments: a shell that sets a variable from its own pid and then execs the daemon
  /// (which keeps that pid), say.
  void setLauncher(std::vector<std::string> prefix) { launcher_ = std::move(prefix); }
  /// Whether the configuration says "simulation=true" (the default here) or false.
  void setSimulation(bool on) { simulation_ = on; }
  /// The user and group the configuration names (default: those of this process).
  void setUserAndGroup(const std::string& user, const std::string& group) {
    user_ = user;
    group_ = group;
  }

  /// Writes the configuration file from the standard lines and the added ones.
  void writeConfig() const {
    std::string text;
    text += "portNo=" + std::to_string(port_) + "\n";
    text += "spoolDir=" + spoolDir() + "\n";
    text += "logDir=" + logDir() + "\n";
    text += "homeDir=" + homeDir() + "\n";
    text += "exportDir=" + exportDir() + "\n";
    text += "user=" + (user_.empty() ? currentUser() : user_) + "\n";
    text += "group=" + (group_.empty() ? currentGroup() : group_) + "\n";
    text += simulation_ ? "simulation=true\n" : "simulation=false\n";
    // Our own programs, beside the drive's stand-ins in the sandbox.
    text += "setSchedulerPath=" + program("setScheduler") + "\n";
    text += "verifyPath=" + (std::filesystem::exists(root_ / "fakebin/Kilncheck-dummy")
                                 ? root_ / "fakebin/Kilncheck"
                                 : toolsBin() + "/Kilncheck") +
            "\n";
    if (statusPort_ > 0) text += "statusPortNo=" + std::to_string(statusPort_) + "\n";
    for (const std::string& line : extraLines_) text += line + "\n";
    writeFile(configFile(), text);
  }

  // --- running it ---

  /// Writes the configuration and starts the daemon with `args` (default "--fg --stdout"),
  /// then waits until its port accepts connections. A port taken by someone else in the
  /// meantime is replaced by a fresh one (the daemon gives up binding quickly here).
  void start(std::vector<std::string> args = {"--fg", "--stdout"}) {
    for (int attempt = 0;; ++attempt) {
      writeConfig();
      launch(args, {"KilnhostBindRetry=20:100"});
      if (waitUntilAccepting()) {
        // The status server binds on a thread of its own, with the same retries.
        if (statusPort_ == 0 || waitUntilListening(statusPort_)) return;
        if (attempt >= 3) throw std::runtime_error("the status port stayed taken: " + output());
        stop();
        statusPort_ = freePort();
        continue;
      }
      int status = waitExit(std::chrono::seconds(5)).value_or(-1);
      bool bindFailed = stderrText().find("cannot bind socket") != std::string::npos;
      if (!bindFailed || attempt >= 3) {
        throw std::runtime_error("daemon did not come up (status " + std::to_string(status) +
                                 "): " + stderrText() + "\n" + output());
      }
      port_ = freePort();
    }
  }

  /// Starts the binary with `args` and the sandbox's environment plus `env`, and returns at
  /// once. Standard output and error go to files of the sandbox, emptied at each launch.
  void launch(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    if (pid_ > 0) throw std::runtime_error("daemon already running");
    writeFile(root_ / "stdout", "");
    writeFile(root_ / "stderr", "");
    std::vector<std::string> argv = launcher_;
    argv.push_back(KILNHOST_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn(argv, environment(env), root_ / "stdout", root_ / "stderr");
    exitStatus_.reset();
    endExpected_ = false;
  }

  /// Waits until the daemon is ready: its port is in the listening state and its signal
  /// handlers are installed (the last step before it accepts). Makes no connection, so the
  /// daemon's connection numbers and logs stay the tests' own. False when the daemon ended
  /// first or was not ready within `limit`.
  bool waitUntilAccepting(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (!running()) return false;
      if (isListening(port_) && handlersInstalled(pid_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  /// Waits until the daemon's own socket listens on `port`; false when it gave up binding
  /// it (the bind retries of `start` end after 2 s) or ended.
  bool waitUntilListening(int port, std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end && running()) {
      if (listensOn(pid_, port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  /// Whether one of the descriptors of process `pid` is a socket listening on TCP `port`
  /// (IPv4): the socket inodes of /proc/<pid>/fd matched against the kernel's table.
  static bool listensOn(pid_t pid, int port) {
    std::vector<unsigned long> inodes;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code linkError;
      std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
      unsigned long inode = 0;
      if (!linkError && std::sscanf(target.c_str(), "socket:[%lu]", &inode) == 1) {
        inodes.push_back(inode);
      }
    }
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout
      // inode"
      char local[64];
      unsigned state = 0;
      unsigned long inode = 0;
      if (std::sscanf(line.c_str(), " %*d: %63s %*s %x %*s %*s %*s %*u %*d %lu", local, &state,
                      &inode) != 3) {
        continue;
      }
      const char* colon = std::strchr(local, ':');
      if (colon != nullptr && std::strtol(colon + 1, nullptr, 16) == port && state == 0x0A &&
          std::find(inodes.begin(), inodes.end(), inode) != inodes.end()) {
        return true;
      }
    }
    return false;
  }

  /// Whether some socket listens on TCP `port` (IPv4), as the kernel's table tells.
  static bool isListening(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      // "  sl  local_address rem_address   st ...": "0: 00000000:2F5B 00000000:0000 0A ..."
      char local[64];
      char remote[64];
      unsigned state = 0;
      if (std::sscanf(line.c_str(), " %*d: %63s %63s %x", local, remote, &state) != 3) continue;
      const char* colon = std::strchr(local, ':');
      if (colon != nullptr && std::strtol(colon + 1, nullptr, 16) == port && state == 0x0A) {
        return true;
      }
    }
    return false;
  }
  /// Whether process `pid` catches SIGHUP and SIGTERM (its "SigCgt" mask).
  static bool handlersInstalled(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      auto bit = [](int signal) { return 1ULL << (signal - 1); };
      return (mask & bit(SIGHUP)) != 0 && (mask & bit(SIGTERM)) != 0;
    }
    return false;
  }

  /// Process id of the daemon started by `start` or `launch` (0 when none).
  pid_t pid() const { return pid_; }
  /// Whether the daemon started here still runs (collects it when it has ended).
  bool running() {
    if (pid_ <= 0) return false;
    int status;
    pid_t rc = ::waitpid(pid_, &status, WNOHANG);
    if (rc == pid_) {
      exitStatus_ = status;
      pid_ = 0;
      return false;
    }
    return true;
  }
  /// Sends `signal` to the daemon.
  void sendSignal(int signal) {
    endExpected_ = true;
    if (pid_ > 0) ::kill(pid_, signal);
  }
  /// Whether the test signalled the daemon or waited for its end (so that its end is no
  /// surprise).
  bool endExpected() const { return endExpected_; }
  /// Waits for the daemon to end: its raw wait status, or nothing after `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    endExpected_ = true;
    auto end = Clock::now() + limit;
    while (running()) {
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exitStatus_;
  }
  /// The wait status of the last daemon that ended.
  std::optional<int> exitStatus() const { return exitStatus_; }
  /// SIGKILL, and collects it.
  void kill9() {
    sendSignal(SIGKILL);
    waitExit(std::chrono::seconds(20));
  }
  /// Ends the daemon if it runs: SIGTERM, then SIGKILL when it has not ended in 10 s.
  /// Returns its wait status (nothing when none ran).
  std::optional<int> stop() {
    if (!running()) return std::nullopt;
    sendSignal(SIGTERM);
    std::optional<int> status = waitExit(std::chrono::seconds(10));
    if (!status) {
      kill9();
      status = exitStatus_;
    }
    return status;
  }
  /// `stop`, then `start` with the same sandbox and port.
  void restart(std::vector<std::string> args = {"--fg", "--stdout"}) {
    stop();
    start(std::move(args));
  }

  // --- what it printed and wrote ---

  /// The daemon's standard output since its last launch (its log with "--stdout").
  std::string output() const { return readFile(root_ / "stdout"); }
  std::string stderrText() const { return readFile(root_ / "stderr"); }
  /// The log file in logDir (when started without "--stdout").
  std::string logFile() const { return readFile(logDir() + "/log"); }
  /// Waits until `text` shows up in what `source` returns; false after `limit`.
  template <typename Source>
  bool waitFor(Source source, const std::string& text,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto end = Clock::now() + limit;
    for (;;) {
      if (std::string(source()).find(text) != std::string::npos) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return waitFor([this] { return output(); }, text, limit);
  }
  /// Every mail the stand-in recorded, oldest first.
  std::vector<RecordedMail> mails() const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "mail")) {
      if (entry.path().extension() == ".args") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());  // names begin with a sequence number
    std::vector<RecordedMail> mails;
    for (const auto& file : files) {
      RecordedMail mail;
      std::ifstream in(file);
      for (std::string arg; std::getline(in, arg);) mail.args.push_back(arg);
      std::filesystem::path body = file;
      mail.body = readFile(body.replace_extension(".body").string());
      mails.push_back(std::move(mail));
    }
    return mails;
  }

  // --- talking to it ---

  /// A connected native client that has received its greeting (which may be an ERR
  /// greeting; see `greeting`).
  std::unique_ptr<NativeClient> client(int timeoutSeconds = 60) {
    auto c = std::make_unique<NativeClient>();
    c->setTimeout(timeoutSeconds);
    greeting_ = c->connect("127.0.0.1", port_);
    return c;
  }
  /// The greeting the last `client` received.
  const Reply& greeting() const { return greeting_; }

  /// A plain TCP connection to the daemon (close-on-exec), or -1.
  int tryConnect() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  int rawConnect() const {
    int fd = tryConnect();
    if (fd < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port_));
    return fd;
  }

  /// Writes all of `data` to `fd`.
  static void sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("send failed");
      done += static_cast<size_t>(n);
    }
  }
  /// Everything `fd` delivers until the peer closes, or until nothing arrives for `idle`.
  /// `closed` tells whether it ended by the peer's close.
  static std::string receiveAll(int fd, bool* closed = nullptr,
                                std::chrono::milliseconds idle = std::chrono::seconds(30)) {
    std::string all;
    if (closed != nullptr) *closed = false;
    char buf[65536];
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      int rc = ::poll(&pfd, 1, static_cast<int>(idle.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return all;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (closed != nullptr) *closed = true;
        return all;
      }
      all.append(buf, static_cast<size_t>(n));
    }
  }
  /// Protocol lines from `fd` up to the first line beginning with "OK" or "ERR", waiting at
  /// most `idle` for each piece of input.
  static RawReply readReply(int fd, std::chrono::milliseconds idle = std::chrono::seconds(30)) {
    RawReply reply;
    std::string pending;
    char c;
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      int rc = ::poll(&pfd, 1, static_cast<int>(idle.count()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return reply;
      ssize_t n = ::read(fd, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return reply;
      if (c != '\n') {
        pending += c;
        continue;
      }
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      if (pending.rfind("OK", 0) == 0 || pending.rfind("ERR", 0) == 0) {
        reply.final = pending;
        return reply;
      }
      reply.lines.push_back(pending);
      pending.clear();
    }
  }

  // --- helpers ---

  /// Runs the binary with `args` to its end (at most `limit`, then it is killed) with the
  /// sandbox's environment plus `env`.
  ProgramResult runToEnd(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {},
                         std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::vector<std::string> argv{KILNHOST_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out = root_ / "run.stdout";
    std::string err = root_ / "run.stderr";
    writeFile(out, "");
    writeFile(err, "");
    pid_t child = spawn(argv, environment(env), out, err);
    ProgramResult result;
    auto end = Clock::now() + limit;
    for (;;) {
      pid_t rc = ::waitpid(child, &result.status, WNOHANG);
      if (rc == child) break;
      if (Clock::now() >= end) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &result.status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
  }

  /// A loopback port that nobody listens on right now.
  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("no free port");
    }
    int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
  }

  static std::string currentUser() {
    passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr ? pw->pw_name : std::to_string(::geteuid());
  }
  static std::string currentGroup() {
    group* gr = ::getgrgid(::getegid());
    return gr != nullptr ? gr->gr_name : std::to_string(::getegid());
  }

 private:
  // The stand-in files each call as "<seq>-<pid>.args" (one argument a line) and
  // "<seq>-<pid>.body" (its standard input); the args file appears last, complete.
  void writeMailStandIn() const {
    std::string dir = root_ / "mail";
    std::string script =
        "#!/bin/sh\n"
        "# Records one call of the mail program.\n"
        "dir='" + dir + "'\n"
        "seq=$(date +%s%N)\n"
        "base=\"$dir/$seq-$$\"\n"
        "cat > \"$base.tmp\"\n"
        "mv \"$base.tmp\" \"$base.body\"\n"
        "for arg in \"$@\"; do printf '%s\\n' \"$arg\"; done > \"$base.argtmp\"\n"
        "mv \"$base.argtmp\" \"$base.args\"\n"
        "exit 0\n";
    std::string path = root_ / "bin/mail";
    writeFile(path, script);
    ::chmod(path.c_str(), 0755);
  }

  std::vector<std::string> environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env;
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + (root_ / "bin") + ":" + (root_ / "fakebin") + ":" +
                  (toolsBin().empty() ? "" : toolsBin() + ":") +
                  (path != nullptr ? path : "/usr/bin:/bin"));
    env.push_back("KilnhostConfig=" + configFile());
    env.push_back("pidFile=" + pidFile());
    env.push_back("HOME=" + root());
    env.push_back("KILN_FAKE_TOOLS=" + (root_ / "fake"));
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ", "LANG"}) {
      const char* value = std::getenv(keep);
      if (value != nullptr) env.push_back(std::string(keep) + "=" + value);
    }
    std::vector<std::string> all = extraEnv_;
    all.insert(all.end(), extra.begin(), extra.end());
    for (const std::string& entry : all) {
      std::string name = entry.substr(0, entry.find('='));
      std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
      env.push_back(entry);
    }
    return env;
  }

  static pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& out, const std::string& err) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Only the three standard descriptors, as a service manager would start it: whatever
    // the test runner left open is not the daemon's.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A test process may block or ignore signals (gtest does not, a shell may): the daemon
    // starts with the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error(std::string("cannot start ") + args[0]);
    return pid;
  }

  TempDir root_;
  int port_ = 0;
  int statusPort_ = 0;
  std::string user_;
  std::string group_;
  bool simulation_ = true;
  std::vector<std::string> extraLines_;
  std::vector<std::string> extraEnv_;
  std::vector<std::string> launcher_;
  pid_t pid_ = 0;
  std::optional<int> exitStatus_;
  bool endExpected_ = false;
  Reply greeting_;
};
