// Kilnhost: the daemon's entry point. Start-up runs in a fixed order (see the comments),
// then the main thread accepts connections for ever; signals end it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "media/Drives.h"
#include "server/Daemon.h"
#include "server/Kilnhost.h"
#include "server/ServerSocket.h"
#include "server/SignalWatcher.h"
#include "server/Socket.h"
#include "storage/Store.h"
#include "web/ProductInfo.h"

namespace {

[[noreturn]] void acceptLoop(ServerSocket& listener) {
  int32_t counter = 1;
  for (;;) {
    theLog.detail("waiting for request...");
    std::unique_ptr<Socket> socket;
    try {
      socket = listener.accept();
    } catch (const Exception& e) {
      theLog.log(1, e.message);
      // Out of descriptors, say: do not spin while the condition lasts.
      ::usleep(100 * 1000);
      continue;
    }
    theLog.detail("Connection %d accepted", counter);
    auto* thread = new Kilnhost(std::move(socket));
    int rc;
    {
      SignalWatcher::MainThreadOnly block;
      rc = thread->start();
    }
    if (rc != 0) {
      // Not started: close at once rather than lingering in the accept loop.
      theLog.log(1, emptyString + "cannot start connection thread: error " + rc);
      ::close(thread->socket->getDescriptor());
      thread->socket->release();
      delete thread;
    }
    ++counter;
  }
}

int startUp(int argc, char** argv) {
  // 1. The switches; anything else only prints the usage.
  Daemon daemon;
  if (!daemon.parseArguments(argc, argv)) {
    Daemon::printUsage(argv[0]);
    return 0;
  }
  theConfig.initialize();
  theConfig.attachLog();

  // 2.-4. Detach, then record the process id and write it to the pid file.
  daemon.detach();
  mainPid = static_cast<int32_t>(::getpid());
  Daemon::writePidFile(mainPid);

  // 5. The log files belong to the user the daemon will run as.
  theConfig.chownLogFiles();
  // 6. (The set-user-id copies of cdrdao, cdrecord and mkisofs are prepared here, as root,
  // once the configuration offers that step.)

  // 7. The listening socket, while root rights still allow a port below 1024.
  int attempts;
  int intervalMs;
  Daemon::bindRetry(attempts, intervalMs);
  ServerSocket listener(theConfig.getActiveInt("portNo"), attempts, intervalMs);

  // 8.-10. Drop root rights, private files from now on, HOME only from the configuration.
  Daemon::switchUser(theConfig.uid(), theConfig.gid());
  ::umask(077);
  ::unsetenv("HOME");

  // 11.-13. The log, the banner and who we are.
  theLog.open(daemon.toStdout);
  time_t now = ::time(nullptr);
  char stamp[32];
  ::ctime_r(&now, stamp);
  theLog.log(1, emptyString + "*** " + ProductInfo::serverName + " " + ProductInfo::version +
                    ", " + stamp);
  theLog.log(1, emptyString + "uid = " + static_cast<int>(::getuid()) +
                    ", euid = " + static_cast<int>(::geteuid()) +
                    ", gid = " + static_cast<int>(::getgid()) +
                    ", egid = " + static_cast<int>(::getegid()));

  // 14. Shared state: the configuration with all checks, then the interpreter's objects.
  const char* path = std::getenv("PATH");
  theLog.info("PATH=%s", path != nullptr ? path : "");
  theConfig.reload();
  // (The status server starts here; like every thread it must be started inside a
  // SignalWatcher::MainThreadOnly scope.)
  if (!theConfig.configError()) {
    Daemon::initServer();
    // The writer and reader tables and queues; the store holds back its disk writes while
    // a writer's fifo runs low.
    theDrives = new Drives(theConfig.maxOpenConnections());
    if (theStore != nullptr) {
      theStore->setWritingCheck([] { return theDrives->writers.writingWithFifoBelowFull(theConfig.writerCount()); });
    }
  }

  // 15.-16. Signals, then connections for ever.
  SignalWatcher::install();
  acceptLoop(listener);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return startUp(argc, argv);
  } catch (const Exception& e) {
    // The log may not be open yet: the reason goes to standard error.
    std::fprintf(stderr, "%s\n", e.message.c_str());
    return 1;
  }
}
