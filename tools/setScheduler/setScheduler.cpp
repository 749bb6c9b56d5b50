// setScheduler PID POLICY PRIORITY: gives a process real-time scheduling.
//
// Installed set-user-id root so that the daemon, running as its own user, can raise the
// priority of the mkisofs it feeds the writer from. It therefore reads nothing from the
// environment, accepts only a numeric process id, a known policy and a priority within the
// system's range, and changes only processes whose real user is the caller's (root may change
// any).
#include <errno.h>
#include <sched.h>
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

// The real user id of process `pid`, from /proc; -1 when it cannot be read.
long realUserOf(long pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = fopen(path.c_str(), "re");
  if (!f) return -1;
  char line[256];
  long uid = -1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "Uid:", 4) == 0) {
      uid = strtol(line + 4, nullptr, 10);
      break;
    }
  }
  fclose(f);
  return uid;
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
  long owner = realUserOf(pid);
  if (owner < 0) return fail(kRefused, "no process " + std::to_string(pid));
  uid_t caller = getuid();
  if (caller != 0 && owner != static_cast<long>(caller)) {
    return fail(kRefused, "process " + std::to_string(pid) + " belongs to another user");
  }
  sched_param param{};
  param.sched_priority = static_cast<int>(priority);
  if (sched_setscheduler(static_cast<pid_t>(pid), policy, &param) != 0) {
    return fail(kRefused, "cannot give process " + std::to_string(pid) + " " + argv[2] +
                              " priority " + std::to_string(priority) + ": " + strerror(errno));
  }
  return 0;
}
