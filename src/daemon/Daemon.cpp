#include "daemon/Daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "jobs/Drives.h"
#include "jobs/Catalogue.h"
#include "jobs/Statistics.h"
#include "server/Accounts.h"
#include "daemon/ServerSocket.h"
#include "storage/Store.h"
#include "core/ProductInfo.h"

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
  if (pid > 0) ::_exit(0);
}

std::optional<String> Daemon::writePidFile(int32_t pid) {
  const char* path = std::getenv("pidFile");
  if (path == nullptr) path = kDefaultPidFile;
  // Written as root, perhaps in a directory the configured user may write: never through a
  // link, and only into a plain file with no other name.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno != ELOOP) return std::nullopt;
    return emptyString + "cannot write the pid file " + path + ": a symbolic link";
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    return emptyString + "cannot write the pid file " + path + ": not a plain file";
  }
  std::string line = std::to_string(pid) + "\n";
  errno = 0;
  bool written = ::ftruncate(fd, 0) == 0 &&
                 ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  int error = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written) return std::nullopt;
  // A short write sets no errno.
  return emptyString + "cannot write the pid file " + path +
         (error != 0 ? emptyString + ": " + std::strerror(error) : emptyString);
}

uint64_t Daemon::raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised{limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

void Daemon::bindRetry(int& attempts, int& intervalMs) {
  attempts = ServerSocket::kBindAttempts;
  intervalMs = ServerSocket::kBindIntervalMs;
  const char* hook = std::getenv(kBindRetryVariable);
  if (hook == nullptr) return;
  int a = 0;
  int ms = intervalMs;
  if (std::sscanf(hook, "%d:%d", &a, &ms) >= 1 && a > 0 && ms >= 0) {
    attempts = a;
    intervalMs = ms;
  }
}

void Daemon::switchUser(uid_t uid, gid_t gid) {
  if (::geteuid() != 0) return;
  // A daemon that meant to give up root and could not must not go on serving as root.
  // Supplementary groups of root would otherwise stay with the daemon too.
  const char* step = nullptr;
  if (::setgroups(1, &gid) != 0) {
    step = "setgroups";
  } else if (::setgid(gid) != 0) {
    step = "setgid";
  } else if (::setuid(uid) != 0) {
    step = "setuid";
  } else if (uid != 0 && (::geteuid() == 0 || ::getuid() == 0)) {
    step = "setuid (root rights kept)";
  }
  if (step != nullptr) {
    std::fprintf(stderr, "Kilnhost: cannot switch to user %d and group %d: %s: %s\n",
                 static_cast<int>(uid), static_cast<int>(gid), step, std::strerror(errno));
    std::exit(1);
  }
}

DaemonServices::DaemonServices(Config& config, Log& log) : context(config, log) {}
DaemonServices::~DaemonServices() = default;

void Daemon::initServer(DaemonServices& services) {
  // Start-up and status pages that find a repaired configuration may get here at once: one
  // caller at a time makes what is missing, and each object is published only when whole.
  MutexLock lock(services.initMutex);
  Config& config = services.context.config();
  Log& log = services.context.log();
  try {
    log.log(1, emptyString + "CD-writer used: \"" + config.writerType(0) + "\"");
    // The writer and reader tables and queues; the store holds back its disk writes while
    // a writer's fifo is in danger.
    if (!services.drives) {
      services.drives = std::make_unique<Drives>(config.maxOpenConnections(), services.clock, log);
      services.context.publish(services.drives.get());
    }
    if (!services.store) {
      auto store = std::make_unique<Store>(config, log);
      Drives& drives = *services.drives;
      store->setWritingCheck([&drives, &config] {
        return drives.writers.writingWithFifoBelow(config.writerCount(),
                                                   DriveStatusTable::kFifoAtRisk);
      });
      services.store = std::move(store);
      services.context.publish(services.store.get());
    }
    if (!services.accounts) {
      // A fresh installation has no accounts file yet; accounts are only ever appended to an
      // existing one, so start an empty one that only the server can read.
      std::string accounts = config.accountsFile().str();
      int fd = ::open(accounts.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::close(fd);
        log.log(1, emptyString + "created the empty accounts file " + accounts);
      }
      services.accounts = std::make_unique<Accounts>(config.accountsFile(), services.context.log());
      services.context.publish(services.accounts.get());
    }
  } catch (const Exception& e) {
    log.log(1, e.message);
  }
}
