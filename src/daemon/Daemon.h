// The pieces of the daemon's start-up that main strings together.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "core/Clock.h"
#include "core/Mutex.h"
#include "core/String.h"
#include "server/ServerContext.h"

class Accounts;
class CatalogueAccess;
class Config;
class Drives;
class Log;
class Statistics;
class Store;

/// The services of the process, owned by main for the life of the process: what the
/// interpreters share (the configuration and the log from the start, the others published in
/// `context` as they are made), the clock the drive code pauses on. The store, the drives and the
/// accounts are made by `Daemon::initServer`, perhaps late; the statistics by main before
/// connections are accepted.
struct DaemonServices {
  DaemonServices(Config& config, Log& log);
  ~DaemonServices();
  DaemonServices(const DaemonServices&) = delete;
  DaemonServices& operator=(const DaemonServices&) = delete;

  SystemClock clock;
  ServerContext context;
  std::unique_ptr<Drives> drives;
  std::unique_ptr<Store> store;
  std::unique_ptr<Accounts> accounts;
  std::unique_ptr<Statistics> statistics;
  /// The disc catalogue, or none when the configuration turns it off.
  std::unique_ptr<CatalogueAccess> catalogue;
  /// Callers of `Daemon::initServer` (start-up, and status pages that find a mended
  /// configuration) take turns on it.
  Mutex initMutex;
};

/// The command line and the small start-up steps around it.
class Daemon {
 public:
  /// Default path of the pid file when the environment has no "pidFile".
  static constexpr const char* kDefaultPidFile = "/var/run/Kilnhost.pid";
  /// Test hook: "ATTEMPTS" or "ATTEMPTS:MILLISECONDS" overrides the bind retries (600 attempts,
  /// one second apart) so that a test of the retry rule need not wait ten minutes.
  static constexpr const char* kBindRetryVariable = "KilnhostBindRetry";

  /// Reads the switches "--fg" and "--stdout" (exact, any order, repeats allowed). False at
  /// the first other argument.
  bool parseArguments(int argc, char** argv);
  /// The usage text on standard output; `invocation` is the program's first argument.
  static void printUsage(const char* invocation);

  /// Unless `foreground`: forks, and the parent exits at once with status 0. A failed fork
  /// leaves the program in the foreground.
  void detach() const;
  /// Writes "<pid>\n" to the file named by "pidFile" (or the default); silently nothing
  /// when it cannot be opened. A symbolic link or anything but a plain file with one name at
  /// the path is left alone (the daemon writes it as root, perhaps in a directory its user
  /// may write), and a write that fails is reported: then the record to log once the log is
  /// open, naming the path.
  static std::optional<String> writePidFile(int32_t pid);
  /// Raises the soft limit of open descriptors to the hard limit: a burst of connections
  /// needs thousands of them, where the usual soft limit is 1024. Returns the soft limit
  /// then in force (no limit: the largest value).
  static uint64_t raiseDescriptorLimit();
  /// The bind attempts and the pause between them, from the test hook or the defaults.
  static void bindRetry(int& attempts, int& intervalMs);
  /// Supplementary groups, group, then user. Only root can and needs to switch; when root
  /// cannot give up its rights the process ends with status 1 rather than serve as root.
  static void switchUser(uid_t uid, gid_t gid);

  /// The one-time set-up of the command interpreter's shared objects: logs the first
  /// writer's type and creates the drives, the store and the accounts of `services` when
  /// they do not exist yet, publishing each in its context once whole. Safe on several
  /// threads at once: the callers take turns. An Exception is logged at level 1 and
  /// start-up goes on (the interpreter then refuses clients). Run at start-up when the
  /// configuration is sound, and again by whoever finds it sound later.
  static void initServer(DaemonServices& services) EXCLUDES(services.initMutex);

  bool foreground = false;
  bool toStdout = false;
};
