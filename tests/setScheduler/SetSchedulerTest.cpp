// setScheduler installed as the package installs it (set-user-id root, 4750 for the service's
// group) and run by a member of that group, the way the daemon runs it: for a program the same
// process started just before. Whatever else it is pointed at stays as it was.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "support/SetuidCopy.h"

using ::testing::AllOf;
using ::testing::HasSubstr;

namespace {

/// A `sleep` started by the test, as `user` (root when null); killed and reaped at the end.
class Sleeper {
 public:
  // Returns once the child runs `sleep` as `user`: a close-on-exec pipe reaches its end at
  // the exec, so setScheduler never meets the child while it is still root.
  explicit Sleeper(const TestUser* user) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      if (user) user->become();
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char byte;
    while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
  }
  ~Sleeper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

/// A child of the test whose real user id is `user`'s and whose effective and saved ones are
/// the ones given: such ids cannot pass an exec, so it waits without one. Killed and reaped
/// at the end.
class MixedIds {
 public:
  // Returns once the child has taken its ids.
  MixedIds(const TestUser& user, uid_t effective, uid_t saved) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      if (::setresgid(user.gid(), user.gid(), user.gid()) != 0 ||
          ::setresuid(user.uid(), effective, saved) != 0) {
        ::_exit(126);
      }
      (void)!::write(fds[1], "r", 1);
      ::close(fds[1]);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char byte;
    ssize_t n;
    while ((n = ::read(fds[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    ready_ = n == 1;
  }
  ~MixedIds() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  MixedIds(const MixedIds&) = delete;
  MixedIds& operator=(const MixedIds&) = delete;
  /// Whether the child runs with the ids asked for.
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

/// A `sleep` of `user` that a shell of the user started: a process of the caller's user, but
/// not one the test (the parent of setScheduler) started.
class Grandchild {
 public:
  explicit Grandchild(const TestUser& user) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    shell_ = ::fork();
    if (shell_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      user.become();
      ::execl("/bin/sh", "sh", "-c", "sleep 60 & echo $!; wait", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char line[32] = {};
    ssize_t n = ::read(fds[0], line, sizeof line - 1);
    ::close(fds[0]);
    if (n > 0) pid_ = std::atoi(line);
  }
  ~Grandchild() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (shell_ > 0) {
      ::kill(shell_, SIGKILL);
      ::waitpid(shell_, nullptr, 0);
    }
  }
  Grandchild(const Grandchild&) = delete;
  Grandchild& operator=(const Grandchild&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t shell_ = -1;
  pid_t pid_ = -1;
};

class SetSchedulerSetuid : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make users and set-user-id copies";
    if (!haveUseradd()) GTEST_SKIP() << "useradd is missing";
    group_ = std::make_unique<TestGroup>("ssg");
    member_ = std::make_unique<TestUser>("ssu", *group_);
    other_ = std::make_unique<TestUser>("sso", *group_);
    bin_ = std::make_unique<SetuidDir>(KILN_SETUID_TEST_DIR);
    std::string why = setuidUnavailable(*bin_, *group_, *member_);
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(other_->ok());
    setScheduler_ = bin_->install(SET_SCHEDULER_PATH, "setScheduler", group_->gid());
    ASSERT_FALSE(setScheduler_.empty());
  }

  UserRun setScheduler(pid_t pid) {
    return runAs(*member_, {setScheduler_, std::to_string(pid), "RR", "10"});
  }

  std::unique_ptr<TestGroup> group_;
  std::unique_ptr<TestUser> member_;
  std::unique_ptr<TestUser> other_;
  std::unique_ptr<SetuidDir> bin_;
  std::string setScheduler_;
};

TEST_F(SetSchedulerSetuid, RefusesEveryProcessButTheOnesItsOwnParentStartedForTheCaller) {
  Sleeper another(other_.get());
  Sleeper root(nullptr);
  Grandchild stranger(*member_);
  ASSERT_GT(stranger.pid(), 0);
  // Siblings whose real id is the caller's: root's rights are what they could use.
  MixedIds rootEffective(*member_, 0, 0);
  MixedIds rootSaved(*member_, member_->uid(), 0);
  ASSERT_TRUE(rootEffective.ready() && rootSaved.ready());
  struct Case {
    const char* what;
    pid_t pid;
    std::string says;
  };
  const Case cases[] = {
      {"another user's process", another.pid(),
       "setScheduler: process " + std::to_string(another.pid()) + " belongs to another user"},
      {"root's process", root.pid(),
       "setScheduler: process " + std::to_string(root.pid()) + " belongs to another user"},
      {"the caller's real id, root's effective one", rootEffective.pid(),
       "setScheduler: process " + std::to_string(rootEffective.pid()) + " belongs to another user"},
      {"the caller's real and effective ids, root's saved one", rootSaved.pid(),
       "setScheduler: process " + std::to_string(rootSaved.pid()) + " belongs to another user"},
      {"the caller's process started elsewhere", stranger.pid(),
       "setScheduler: process " + std::to_string(stranger.pid()) +
           " was not started by the program that runs setScheduler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserRun run = setScheduler(c.pid);
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(run.output, c.says + "\n");
    EXPECT_EQ(::sched_getscheduler(c.pid), SCHED_OTHER);
  }

  // The number of a process that has ended names no process, until the system hands it to
  // a new one: it counts up to its largest number (32768 on many systems) and starts again,
  // which a busy machine does within a minute. An answer about a number that is shown taken
  // again after the run tells nothing; the case is then played again with another one.
  for (int attempt = 1;; ++attempt) {
    pid_t gone;
    {
      Sleeper ended(member_.get());
      gone = ended.pid();
    }
    const std::string noProcess = "setScheduler: no process " + std::to_string(gone) + "\n";
    UserRun none = setScheduler(gone);
    const bool takenAgain = ::kill(gone, 0) == 0 || errno == EPERM;
    if (none.output != noProcess && takenAgain && attempt < 5) continue;
    EXPECT_EQ(none.status, 1) << none.output;
    EXPECT_EQ(none.output, noProcess) << (takenAgain ? "taken again on every attempt" : "");
    break;
  }
}

TEST_F(SetSchedulerSetuid, GivesTheCallersProcessStartedByTheSameParentRealTimePriority) {
  // As the daemon does: it starts mkisofs, then setScheduler for it.
  Sleeper own(member_.get());
  UserRun run = setScheduler(own.pid());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(::sched_getscheduler(own.pid()), SCHED_RR);
  sched_param param{};
  ASSERT_EQ(::sched_getparam(own.pid(), &param), 0);
  EXPECT_EQ(param.sched_priority, 10);
}

TEST_F(SetSchedulerSetuid, TakesThePrioritiesAndProcessIdsOfTheSystemsRangeAndNoMore) {
  Sleeper own(member_.get());
  const std::string pid = std::to_string(own.pid());
  const int min = ::sched_get_priority_min(SCHED_RR);  // 1 and 99 on Linux, for FIFO too
  const int max = ::sched_get_priority_max(SCHED_RR);
  ASSERT_EQ(::sched_get_priority_max(SCHED_FIFO), max);
  const std::string range = " (from " + std::to_string(min) + " to " + std::to_string(max) + ")";
  struct Case {
    std::string pid, policy, priority;
    int status;
    std::string says;
    int policyAfter, priorityAfter;  // of the test's sleeper
  };
  const Case cases[] = {
      {pid, "RR", std::to_string(max), 0, "", SCHED_RR, max},
      {pid, "RR", std::to_string(max + 1), 2,
       "invalid priority '" + std::to_string(max + 1) + "' for RR" + range, SCHED_RR, max},
      {pid, "FIFO", std::to_string(max + 1), 2,
       "invalid priority '" + std::to_string(max + 1) + "' for FIFO" + range, SCHED_RR, max},
      {pid, "FIFO", std::to_string(min), 0, "", SCHED_FIFO, min},
      {pid, "RR", std::to_string(min - 1), 2,
       "invalid priority '" + std::to_string(min - 1) + "' for RR" + range, SCHED_FIFO, min},
      // The largest number a process may have on Linux holds no process (the last is one less).
      {"4194304", "RR", "10", 1, "no process 4194304", SCHED_FIFO, min},
      {"4194305", "RR", "10", 2, "invalid process id '4194305' (a number from 1 to 4194304)",
       SCHED_FIFO, min},
      {"0", "RR", "10", 2, "invalid process id '0' (a number from 1 to 4194304)", SCHED_FIFO, min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid + " " + c.policy + " " + c.priority);
    UserRun run = runAs(*member_, {setScheduler_, c.pid, c.policy, c.priority});
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_EQ(run.output, c.says.empty() ? "" : "setScheduler: " + c.says + "\n");
    EXPECT_EQ(::sched_getscheduler(own.pid()), c.policyAfter);
    sched_param param{};
    ASSERT_EQ(::sched_getparam(own.pid(), &param), 0);
    EXPECT_EQ(param.sched_priority, c.priorityAfter);
  }
}

}  // namespace
