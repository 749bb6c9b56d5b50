// Running a set-user-id root copy of one of our programs as an unprivileged user: a group and
// users made for the test (and removed again), a directory where set-user-id is honoured, and
// a way to run a program with a user's ids alone.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

/// Runs a command of the shell, trying again while another process holds the lock of the
/// user database; true when it succeeded.
inline bool userDatabaseCommand(const std::string& command) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
    ::usleep(100 * 1000);
  }
  return false;
}

/// A group of the test's own, removed in the destructor.
class TestGroup {
 public:
  explicit TestGroup(const std::string& stem) : name_(stem + std::to_string(::getpid())) {
    made_ = userDatabaseCommand("groupadd " + name_);
    if (struct group* g = made_ ? ::getgrnam(name_.c_str()) : nullptr) gid_ = g->gr_gid;
  }
  ~TestGroup() {
    if (made_) userDatabaseCommand("groupdel " + name_);
  }
  TestGroup(const TestGroup&) = delete;
  TestGroup& operator=(const TestGroup&) = delete;

  bool ok() const { return made_ && gid_ != static_cast<gid_t>(-1); }
  const std::string& name() const { return name_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  bool made_ = false;
  gid_t gid_ = static_cast<gid_t>(-1);
};

/// A user of the test's own without a home or a login, whose primary group is `group`.
/// The destructor removes it: a test ends what it started as the user before.
class TestUser {
 public:
  TestUser(const std::string& stem, const TestGroup& group)
      : name_(stem + std::to_string(::getpid())) {
    made_ = group.ok() && userDatabaseCommand("useradd -M -N -s /usr/sbin/nologin -g " +
                                              group.name() + " " + name_);
    if (struct passwd* p = made_ ? ::getpwnam(name_.c_str()) : nullptr) {
      uid_ = p->pw_uid;
      gid_ = p->pw_gid;
    }
  }
  ~TestUser() {
    if (made_) userDatabaseCommand("userdel " + name_);
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool ok() const { return made_ && uid_ != static_cast<uid_t>(-1); }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  /// In a child process just forked: takes on the user's ids and groups for good.
  void become() const {
    if (::initgroups(name_.c_str(), gid_) != 0 || ::setresgid(gid_, gid_, gid_) != 0 ||
        ::setresuid(uid_, uid_, uid_) != 0) {
      ::_exit(126);
    }
  }

 private:
  std::string name_;
  bool made_ = false;
  uid_t uid_ = static_cast<uid_t>(-1);
  gid_t gid_ = static_cast<gid_t>(-1);
};

/// What a program run as a user printed (standard output and error merged) and its exit
/// status (-1 when it did not exit).
struct UserRun {
  int status = -1;
  std::string output;
};

/// Runs `argv` as `user` and waits for it.
inline UserRun runAs(const TestUser& user, const std::vector<std::string>& argv) {
  int fds[2];
  UserRun run;
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    user.become();
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

/// A directory below `parent` (which must lie on a file system that honours set-user-id)
/// that every user may enter, removed with its contents in the destructor.
class SetuidDir {
 public:
  explicit SetuidDir(const std::string& parent) {
    std::string pattern = parent + "/setuid-XXXXXX";
    if (char* made = ::mkdtemp(pattern.data())) {
      path_ = made;
      ::chmod(path_.c_str(), 0755);
    }
  }
  ~SetuidDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  SetuidDir(const SetuidDir&) = delete;
  SetuidDir& operator=(const SetuidDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  /// Copies `program` here as `name`, owned by root and `group`, with `mode` (4750: the
  /// group may run it, set-user-id root). Returns the copy's path, or "" on failure.
  std::string install(const std::string& program, const std::string& name, gid_t group,
                      mode_t mode = 04750) const {
    std::string copy = path_ + "/" + name;
    std::error_code ec;
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec || ::chown(copy.c_str(), 0, group) != 0 || ::chmod(copy.c_str(), mode) != 0) return "";
    return copy;
  }

 private:
  std::string path_;
};

/// Why a set-user-id test cannot run here, or "" when it can: it needs root, useradd, and a
/// set-user-id root copy of id(1) in `dir` that runs as root for `user`.
inline std::string setuidUnavailable(const SetuidDir& dir, const TestGroup& group,
                                     const TestUser& user) {
  if (::geteuid() != 0) return "needs root to make users and set-user-id copies";
  if (!group.ok() || !user.ok()) return "cannot make a test user (groupadd/useradd)";
  if (dir.path().empty()) return "cannot make a directory for set-user-id copies";
  std::string probe = dir.install("/usr/bin/id", "id-probe", group.gid());
  if (probe.empty()) return "cannot install a set-user-id copy of id";
  UserRun run = runAs(user, {probe, "-u"});
  if (run.status != 0 || run.output != "0\n") {
    return "set-user-id is not honoured in " + dir.path() + " (id -u said '" + run.output + "')";
  }
  return "";
}

/// True when `useradd` can be found.
inline bool haveUseradd() {
  return std::system("command -v useradd >/dev/null 2>&1") == 0;
}
