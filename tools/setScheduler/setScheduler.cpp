// setScheduler PID POLICY PRIORITY: gives a process real-time scheduling.
//
// Installed set-user-id root so that the daemon, running as its own user, can raise the
// priority of the mkisofs it feeds the writer from. It therefore reads nothing from the
// environment, accepts only a numeric process id, a known policy and a priority within the
// system's range, and changes only a process that the caller's own parent started and that
// runs wholly as the caller's real user (root may change any): the daemon starts mkisofs and
// then setScheduler for it, so the two are siblings. The process is pinned by a pidfd while
// it is checked and changed, so that its number cannot pass to another process unnoticed: it
// must still be alive after each step, or the change is taken back and refused.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

constexpr int kUsage = 2;
constexpr int kRefused = 1;

int fail(int status, const std::string& text) {
  fprintf(stderr, "setScheduler: %s\n", text.c_str());
  return status;
}

// A whole decimal number from `min` to `max`; no sign, blanks or other characters.
bool parseDecimal(const char* text, long min, long max, long& value) {
  if (!*text || strlen(text) > 10) return false;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  value = strtol(text, nullptr, 10);
  return value >= min && value <= max;
}

// What /proc says of process `pid`: its parent and its real, effective, saved and file
// system user ids.
struct ProcessIds {
  long parent = -1;
  long users[4] = {-1, -1, -1, -1};
};

bool readIds(long pid, ProcessIds& ids) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return false;
  char line[256];
  bool haveParent = false, haveUsers = false;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "PPid:", 5) == 0) {
      ids.parent = strtol(line + 5, nullptr, 10);
      haveParent = true;
    } else if (strncmp(line, "Uid:", 4) == 0) {
      char* at = line + 4;
      for (long& uid : ids.users) uid = strtol(at, &at, 10);
      haveUsers = true;
    }
  }
  fclose(f);
  return haveParent && haveUsers;
}

// Whether the process that `pidfd` pins has not ended (and so still holds its number).
bool alive(int pidfd) {
  return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail(kUsage, "usage: setScheduler PID RR|FIFO PRIORITY");
  long pid;
  if (!parseDecimal(argv[1], 1, 4194304, pid)) {
    return fail(kUsage,
                std::string("invalid process id '") + argv[1] + "' (a number from 1 to 4194304)");
  }
  int policy;
  if (strcmp(argv[2], "RR") == 0) {
    policy = SCHED_RR;
  } else if (strcmp(argv[2], "FIFO") == 0) {
    policy = SCHED_FIFO;
  } else {
    return fail(kUsage, std::string("unknown policy '") + argv[2] + "' (RR or FIFO)");
  }
  int min = sched_get_priority_min(policy), max = sched_get_priority_max(policy);
  long priority;
  if (!parseDecimal(argv[3], min, max, priority)) {
    return fail(kUsage, std::string("invalid priority '") + argv[3] + "' for " + argv[2] +
                            " (from " + std::to_string(min) + " to " + std::to_string(max) + ")");
  }
  const std::string process = "process " + std::to_string(pid);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0 && errno != ESRCH && errno != EINVAL) {
    return fail(kRefused, "cannot pin " + process + ": " + strerror(errno));
  }
  if (pidfd < 0) return fail(kRefused, "no process " + std::to_string(pid));
  // Read with the process pinned: when it is still alive afterwards, what /proc said was its.
  ProcessIds ids;
  if (!readIds(pid, ids) || !alive(pidfd)) return fail(kRefused, "no process " + std::to_string(pid));
  uid_t caller = getuid();
  if (caller != 0) {
    for (long uid : ids.users) {
      if (uid != static_cast<long>(caller)) return fail(kRefused, process + " belongs to another user");
    }
    if (ids.parent != static_cast<long>(getppid())) {
      return fail(kRefused, process + " was not started by the program that runs setScheduler");
    }
  }
  sched_param before{};
  int policyBefore = sched_getscheduler(static_cast<pid_t>(pid));
  if (policyBefore < 0 || sched_getparam(static_cast<pid_t>(pid), &before) != 0 || !alive(pidfd)) {
    return fail(kRefused, "no process " + std::to_string(pid));
  }
  sched_param param{};
  param.sched_priority = static_cast<int>(priority);
  if (sched_setscheduler(static_cast<pid_t>(pid), policy, &param) != 0) {
    return fail(kRefused, "cannot give " + process + " " + argv[2] + " priority " +
                              std::to_string(priority) + ": " + strerror(errno));
  }
  if (!alive(pidfd)) {
    // It ended during the change: its number may be another process's now, which must not
    // keep what was meant for it. Taken back only where it is what was set.
    sched_param now{};
    if (sched_getscheduler(static_cast<pid_t>(pid)) == policy &&
        sched_getparam(static_cast<pid_t>(pid), &now) == 0 && now.sched_priority == param.sched_priority) {
      sched_setscheduler(static_cast<pid_t>(pid), policyBefore, &before);
    }
    return fail(kRefused, process + " ended while its scheduling was changed");
  }
  close(pidfd);
  return 0;
}
