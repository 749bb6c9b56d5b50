/*
 * Start-up steps of the server process: reading the options, going to the background, noting the
 * pid, choosing the bind retries, giving up root and making the global store and accounts. The
 * steps do not call one another, so the caller sets their order. A pid is worth recording only
 * after `detach`, because the child that goes on has a new one.
 */
#include "server/Daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "server/Accounts.h"
#include "server/ServerSocket.h"
#include "storage/Store.h"
#include "web/ProductInfo.h"

int32_t mainPid = 0;

bool Daemon::parseArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--fg") == 0) {
      foreground = true;
    } else if (std::strcmp(argv[i], "--stdout") == 0) {
      toStdout = true;
    } else {
      return false;
    }
  }
  return true;
}

void Daemon::printUsage(const char* invocation) {
  std::printf("%s %s\n", ProductInfo::serverName, ProductInfo::version);
  std::printf("%s %s\n", ProductInfo::productName, ProductInfo::description);
  std::printf("Usage: %s [options]\n", invocation);
  std::printf("\t--fg\t\tdo not go to the background\n");
  std::printf("\t--stdout\twrite the log to stdout\n");
  std::printf("\n");
  std::fflush(stdout);
}

void Daemon::detach() const {
  if (foreground) return;
  // Nothing buffered may be written twice, once by each process.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  // Only the parent leaves, through `_exit`, which runs no exit handlers; the child, or a process
  // whose fork failed, goes on.
  if (pid > 0) ::_exit(0);
}

void Daemon::writePidFile(int32_t pid) {
  const char* path = std::getenv("pidFile");
  if (path == nullptr) path = kDefaultPidFile;
  // Without O_TRUNC, writing "99" over an old "12345" would leave "45" on a second line.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = std::to_string(pid) + "\n";
  ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

void Daemon::bindRetry(int& attempts, int& intervalMs) {
  attempts = ServerSocket::kBindAttempts;
  intervalMs = ServerSocket::kBindIntervalMs;
  const char* hook = std::getenv(kBindRetryVariable);
  if (hook == nullptr) return;
  int a = 0;
  int ms = intervalMs;
  // "5:200" gives 5 attempts 200 ms apart and "5" keeps the default interval; "0:200" or "5:-1"
  // changes neither value.
  if (std::sscanf(hook, "%d:%d", &a, &ms) >= 1 && a > 0 && ms >= 0) {
    attempts = a;
    intervalMs = ms;
  }
}

void Daemon::switchUser(uid_t uid, gid_t gid) {
  if (::geteuid() != 0) return;
  // Supplementary groups of root would otherwise stay with the daemon.
  if (::setgroups(1, &gid) != 0) {
  }
  if (::setgid(gid) != 0) {
  }
  // The user changes last, since a process that is no longer root may not set its groups.
  if (::setuid(uid) != 0) {
  }
}

void Daemon::initServer() {
  try {
    theLog.log(1, emptyString + "CD-writer used: \"" + theConfig.writerType(0) + "\"");
    // A throw here skips the accounts as well; the null tests let a repeated call make just what
    // is still missing.
    if (theStore == nullptr) theStore = new Store(theConfig);
    if (theAccounts == nullptr) theAccounts = new Accounts(theConfig.accountsFile());
  } catch (const Exception& e) {
    theLog.log(1, e.message);
  }
}
