// Kilnhost: the daemon's entry point. It starts up as root, gives up root rights once the
// steps that need them are done, then accepts connections for ever on the main thread, each
// served by a connection thread of its own (an idle one, or a new one); only a signal ends it.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "config/EnvironmentChecks.h"
#include "config/ProgramPreparation.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/ProductInfo.h"
#include "daemon/Daemon.h"
#include "daemon/DaemonStatus.h"
#include "daemon/Kilnhost.h"
#include "daemon/Memory.h"
#include "daemon/Readiness.h"
#include "daemon/RefusalPool.h"
#include "daemon/ServerSocket.h"
#include "daemon/SignalWatcher.h"
#include "daemon/Socket.h"
#include "jobs/Statistics.h"
#include "media/Mail.h"
#include "server/Server.h"
#include "web/Status.h"
#include "web/TlsServer.h"

namespace {

// Connection threads beyond the interpreters' maximum: browsers of the status page.
constexpr int32_t kBrowserMargin = 16;

// The value of the test hook `variable` in milliseconds, or `seconds`.
int hookMilliseconds(const char* variable, int seconds) {
  const char* hook = std::getenv(variable);
  int value = hook != nullptr ? std::atoi(hook) : 0;
  return value > 0 ? value : seconds * 1000;
}

[[noreturn]] void acceptLoop(ServerSocket& listener, ServerContext& context, Status& status) {
  Log& log = context.log();
  int32_t counter = 1;
  // Connections being served; past the limit a connection gets its refusal from the pool.
  std::atomic<int32_t> live{0};
  const uint64_t descriptors = Daemon::raiseDescriptorLimit();
  log.log(1, emptyString + "open descriptors allowed: " + std::to_string(descriptors));
  RefusalPool refusals(
      log, [&context] { return Server::refusalGreeting(context.config()); },
      // Counted and recorded as the connection of a client that never logged in.
      [&context](time_t handedOver) {
        if (Statistics* statistics = context.statistics()) {
          statistics->logConnect(handedOver, String("unknown"), 0);
        }
      });
  IdleConnectionThreads idle;
  {
    SignalWatcher::MainThreadOnly block;
    if (int rc = refusals.begin(); rc != 0) {
      log.log(1, emptyString + "cannot start the refusal thread: error " + rc);
    }
  }
  Readiness readiness(&log);
  readiness.ready();
  for (;;) {
    readiness.wakeUp(status.source(), status.config());
    log.detail("waiting for request...");
    std::unique_ptr<Socket> socket;
    try {
      // While systemd listens the wait runs out now and then: tell it again, wait again.
      while (!(socket = listener.accept(readiness.wakeMilliseconds()))) {
        readiness.wakeUp(status.source(), status.config());
      }
    } catch (const Exception& e) {
      log.log(1, e.message);
      // Out of descriptors, say: do not spin while the condition lasts.
      ::usleep(100 * 1000);
      continue;
    }
    log.detail("Connection %d accepted", counter);
    const int32_t threadLimit = context.config().maxOpenConnections() + kBrowserMargin;
    if (live.load() >= threadLimit) {
      socket->release();
      if (!refusals.refuse(socket->getDescriptor(),
                           RefusalPool::boundFor(descriptors, threadLimit))) {
        log.log(1, "too many connections wait for their refusal: one closed at once");
      }
      ++counter;
      continue;
    }
    ++live;
    if (idle.handOver(socket)) {
      ++counter;
      continue;
    }
    auto* thread = new Kilnhost(std::move(socket), context, status, live, idle);
    int rc;
    {
      SignalWatcher::MainThreadOnly block;
      rc = thread->start();
    }
    if (rc != 0) {
      // Not started: close at once rather than lingering in the accept loop.
      log.log(1, emptyString + "cannot start connection thread: error " + rc);
      ::close(thread->socket->getDescriptor());
      thread->socket->release();
      delete thread;
    }
    ++counter;
  }
}

int startUp(int argc, char** argv, Log& log) {
  boundAllocatorArenas();
  // Only "--fg" and "--stdout"; anything else prints the usage and starts nothing.
  Daemon daemon;
  if (!daemon.parseArguments(argc, argv)) {
    Daemon::printUsage(argv[0]);
    return 0;
  }
  // The configuration lives as long as the process, like every service below: this frame
  // never returns once the daemon serves (see acceptLoop).
  const char* configFile = std::getenv("KilnhostConfig");
  Config config(log, String(configFile != nullptr ? configFile : Config::kDefaultFile));
  config.initialize();
  // Without its file the daemon would go on with the built-in values, root's steps among
  // them: it stops with the reason instead.
  if (!config.fileRead()) {
    throw config.configError().value_or(
        Exception("can't read configFile %s", config.configFile().c_str()));
  }
  config.attachLog();
  config.setEnvironmentChecks([&log](Config& checked) { EnvironmentChecks(checked, log).run(); });

  // The pid file holds the id of the process that serves, so it is written after detaching.
  daemon.detach();
  std::optional<String> pidFileRefused = Daemon::writePidFile(static_cast<int32_t>(::getpid()));

  // Everything that needs root happens before the switch of user: the log files are handed
  // to that user, the writing programs get set-user-id copies, and the listening socket may
  // take a port below 1024; a configuration file that not only root can change gets none of
  // these. The log is not open yet, so the records wait for it.
  const ProgramPreparation preparer(config);
  std::vector<PendingRecord> preparation = preparer.chownLogFiles();
  if (pidFileRefused) preparation.push_back({1, *pidFileRefused});
  const bool simulation = config.simulation();
  for (const auto& [item, dummy] :
       {std::pair{"cdrdaoPath", simulation}, std::pair{"cdrecordPath", simulation},
        std::pair{"mkisofsPath", false}}) {
    std::vector<PendingRecord> records = preparer.prepareProgram(String(item), dummy);
    preparation.insert(preparation.end(), records.begin(), records.end());
  }
  // A port below 1024 is root's to give: a file that not only root can change gets the port
  // only as the user the daemon becomes.
  const String distrust = config.configFileDistrust();
  const std::string listenAddress = config.listenAddress().value_or(String()).str();
  std::optional<ServerSocket> listener;
  const auto listen = [&] {
    int attempts;
    int intervalMs;
    Daemon::bindRetry(attempts, intervalMs);
    listener.emplace(log, config.portNo(), listenAddress, attempts, intervalMs);
  };
  if (distrust.empty()) listen();
  // The TLS key is root's to read, like the port: read here into memory, before the switch
  // of user, unless the file that names it is not root's alone.
  TlsServer tls;
  tls.setHandshakeMilliseconds(
      hookMilliseconds(TlsServer::kHandshakeDeadlineVariable, TlsServer::kHandshakeSeconds));
  const std::optional<String> tlsCertificate = config.tlsCertificate();
  const std::optional<String> tlsKey = config.tlsKey();
  if (tlsCertificate.has_value() != tlsKey.has_value()) {
    throw Exception(emptyString + "error in " + config.configFile() +
                    ": TLS needs both tlsCertificate and tlsKey");
  }
  const auto loadTls = [&] {
    if (!tlsCertificate) return;
    try {
      tls.load(*tlsCertificate, *tlsKey, config.gid());
    } catch (const Exception& e) {
      throw Exception(emptyString + "error in " + config.configFile() + ": " + e.message);
    }
  };
  if (distrust.empty()) loadTls();

  // From here on the daemon runs as its configured user, creates private files, and its
  // children see the server's home, never the home of whoever started it. HOME is set once,
  // here, while no other thread runs: a later change of homeDir takes effect at the next
  // start.
  Daemon::switchUser(config.uid(), config.gid());
  if (!listener) {
    try {
      listen();
    } catch (const Exception& e) {
      throw Exception(emptyString + e.message + " (as user " + config.user() +
                      ", not root: " + distrust + ")");
    }
    preparation.push_back(
        {1, emptyString + "port bound as user " + config.user() + ", not root: " + distrust});
    loadTls();
  }
  ::umask(077);
  ::setenv("HOME", config.homeDir().c_str(), 1);

  log.open(daemon.toStdout);
  time_t now = ::time(nullptr);
  char stamp[32];
  ::ctime_r(&now, stamp);
  log.log(1, emptyString + "*** " + ProductInfo::serverName + " " + ProductInfo::version + ", " +
                 stamp);
  log.log(1, emptyString + "uid = " + static_cast<int>(::getuid()) + ", euid = " +
                 static_cast<int>(::geteuid()) + ", gid = " + static_cast<int>(::getgid()) +
                 ", egid = " + static_cast<int>(::getegid()));
  for (PendingRecord& record : preparation) log.log(record.level, std::move(record.message));
  if (tls.enabled()) {
    log.log(1, emptyString + "TLS with certificate " + *tlsCertificate + " on the ports");
  }

  // The first reload checks the programs, the directories and the drives. A configuration
  // in error still serves: clients and the status page are told, and the interpreter's
  // shared objects wait for a reload that finds it sound.
  const char* path = std::getenv("PATH");
  log.info("PATH=%s", path != nullptr ? path : "");
  config.reload();
  // Threads started from here on are started inside a SignalWatcher::MainThreadOnly scope,
  // so that only the main thread takes the process's signals.
  // The status page sees the daemon through this view; with a broken configuration it
  // reloads on every visit and runs the interpreter's set-up once the configuration is sound.
  // The services live as long as the process: this frame never returns (see acceptLoop).
  DaemonServices services(config, log);
  services.context.setSendMilliseconds(
      hookMilliseconds(ClientConnection::kSendDeadlineVariable, ClientConnection::kSendSeconds));
  Status status(config, log);
  status.setTls(&tls);
  status.setWebWaits(
      hookMilliseconds(HTTPServer::kRequestDeadlineVariable, HTTPServer::kRequestSeconds),
      hookMilliseconds(HTTPServer::kKeepAliveVariable, HTTPServer::kKeepAliveSeconds));
  DaemonStatus statusSource(services);
  status.setSource(&statusSource);
  {
    SignalWatcher::MainThreadOnly block;
    status.init([&](int port) {
      int attempts;
      int intervalMs;
      Daemon::bindRetry(attempts, intervalMs);
      return ServerSocket(log, port, listenAddress, attempts, intervalMs).getDescriptor();
    });
  }
  if (!config.configError()) Daemon::initServer(services);
  // The statistics files; every job's line also becomes a row of the status page, and a
  // failed job is mailed to the administrator.
  Statistics::Outlets outlets;
  outlets.sessionRow = [&status](const String& date, const String& time, const String& user,
                                 int64_t bytes, const char* kind, const JobResult& result) {
    status.addSession(date, time, user, bytes, result, kind);
  };
  outlets.mail = [&log](const String& subject, const String& address, const std::string& body) {
    return Mail::send(log, subject, address, body);
  };
  services.statistics = std::make_unique<Statistics>(config, log, std::move(outlets));
  services.context.publish(services.statistics.get());

  // The handlers come last: from then on the main thread only accepts connections.
  // A hang-up reads the TLS files again (as the daemon's user now: the key's group must let
  // it); the ones in force stay when they cannot be read.
  SignalWatcher::install(log, [&tls, &config, &log] {
    if (!tls.enabled()) return;
    const std::optional<String> certificate = config.tlsCertificate();
    const std::optional<String> key = config.tlsKey();
    if (certificate && key) tls.reload(*certificate, *key, config.gid(), log);
  });
  acceptLoop(*listener, services.context, status);
}

}  // namespace

int main(int argc, char** argv) {
  // The process's one log, handed to everything from here; it outlives whatever startUp
  // leaves behind when it fails.
  Log log;
  try {
    return startUp(argc, argv, log);
  } catch (const Exception& e) {
    // The log may not be open yet: the reason goes to standard error.
    std::fprintf(stderr, "%s\n", e.message.c_str());
    return 1;
  }
}
