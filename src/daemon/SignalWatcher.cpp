#include "daemon/SignalWatcher.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/Thread.h"

namespace {

constexpr int kHandled[] = {SIGABRT, SIGBUS, SIGSEGV, SIGHUP, SIGPIPE, SIGTERM};

// Both ends close-on-exec; the write end never blocks a handler. A handler is given no
// argument to find it by, so it is the process's own, made once by `install`.
int pipeFds[2] = {-1, -1};

bool isFatal(int signal) { return signal == SIGABRT || signal == SIGBUS || signal == SIGSEGV; }

void onSignal(int signal) {
  int savedErrno = errno;
  unsigned char code = static_cast<unsigned char>(signal);
  ssize_t ignored = ::write(pipeFds[1], &code, 1);
  (void)ignored;
  if (isFatal(signal)) {
    // Returning would rerun the faulting instruction. The watcher normally ends the process
    // well within this time; if it cannot (it may wait for a lock the faulting thread holds),
    // end it here.
    timespec pause{0, 100 * 1000000L};
    for (int waited = 0; waited < SignalWatcher::kFatalGraceMs; waited += 100) {
      ::nanosleep(&pause, nullptr);
    }
    ::_exit(128 + signal);
  }
  errno = savedErrno;
}

class WatcherThread : public Thread {
 public:
  WatcherThread(Log& log, std::function<void()> onHangUp)
      : log_(log), onHangUp_(std::move(onHangUp)) {}

  void run() override {
    for (;;) {
      unsigned char code;
      ssize_t n = ::read(pipeFds[0], &code, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return;
      int signal = code;
      const char* text = SignalWatcher::message(signal);
      if (text == nullptr) continue;
      log_.log(signal == SIGPIPE ? 4 : 1, text);
      if (signal == SIGHUP) {
        log_.reopen();
        if (onHangUp_) onHangUp_();
      } else if (signal == SIGTERM) {
        // Connection threads still run and use the services of main, so these are not
        // destroyed; the log is unbuffered and nothing else holds unwritten data.
        ::_exit(0);
      } else if (isFatal(signal)) {
        ::_exit(128 + signal);
      }
    }
  }

 private:
  Log& log_;
  std::function<void()> onHangUp_;
};

}  // namespace

const char* SignalWatcher::message(int signal) {
  switch (signal) {
    case SIGABRT:
      return "sigAbrtHandler: preparing for termination";
    case SIGBUS:
      return "sigBusHandler: preparing for termination";
    case SIGSEGV:
      return "sigSegvHandler: preparing for termination";
    case SIGHUP:
      return "sigHupHandler: reopening the log file";
    case SIGPIPE:
      return "sigPipeHandler: broken pipe";
    case SIGTERM:
      return "sigTermHandler: preparing for termination";
    default:
      return nullptr;
  }
}

void SignalWatcher::install(Log& log, std::function<void()> onHangUp) {
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    throw Exception("SignalWatcher: pipe failed");
  }
  ::fcntl(pipeFds[1], F_SETFL, ::fcntl(pipeFds[1], F_GETFL) | O_NONBLOCK);
  {
    // The watcher takes none of the signals itself: a fatal one's handler would wait there
    // for the very thread that is to write its record.
    sigset_t all;
    sigemptyset(&all);
    for (int signal : kHandled) sigaddset(&all, signal);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    auto* watcher = new WatcherThread(log, std::move(onHangUp));
    int rc = watcher->start();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc != 0) {
      delete watcher;
      throw Exception("SignalWatcher: cannot start the watcher thread");
    }
  }
  for (int signal : kHandled) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
}

SignalWatcher::MainThreadOnly::MainThreadOnly() {
  sigset_t process;
  sigemptyset(&process);
  sigaddset(&process, SIGTERM);
  sigaddset(&process, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &process, &previous_);
}

SignalWatcher::MainThreadOnly::~MainThreadOnly() {
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}
