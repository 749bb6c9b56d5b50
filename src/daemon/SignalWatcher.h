// The daemon's signal handling: handlers that only note the signal, and a thread that acts.
#pragma once

#include <signal.h>

#include <functional>

class Log;

/// The handlers write the signal's number into a pipe and do nothing else that is not
/// async-signal-safe; a watcher thread reads the pipe, writes the record to the log it was
/// given and acts:
///
///   SIGHUP   level 1 "sigHupHandler: reopening the log file", then the log is reopened
///            and the hang-up action given to `install` runs (the TLS files are read again)
///   SIGPIPE  level 4 "sigPipeHandler: broken pipe" (the failed write reports EPIPE)
///   SIGTERM  level 1 "sigTermHandler: preparing for termination", exit status 0
///   SIGABRT, SIGBUS, SIGSEGV  level 1 "sig...Handler: preparing for termination", exit
///            status 128 + the signal's number
///
/// A fatal signal's handler does not return (the fault would only repeat): it waits for the
/// watcher to end the process and ends it itself when the watcher cannot log in time.
///
/// SIGTERM and SIGHUP are meant for the process and are taken by the main thread: every
/// other thread is started with them blocked (`MainThreadOnly`), so they always land there
/// and never interrupt a connection's waits.
class SignalWatcher {
 public:
  /// How long a fatal signal's handler waits for the watcher before it ends the process.
  static constexpr int kFatalGraceMs = 3000;

  /// Creates the pipe, starts the watcher thread (with the six signals blocked there) and
  /// installs the six handlers; the watcher writes to and reopens `log`, which lives as long
  /// as the process. Call once, from the main thread. Throws when the pipe or the thread
  /// fails. `onHangUp`, when set, runs on the watcher thread after each reopening.
  static void install(Log& log, std::function<void()> onHangUp = {});

  /// Blocks SIGTERM and SIGHUP in the calling thread for its lifetime, so that threads
  /// started meanwhile inherit the block; restores the previous mask at the end.
  class MainThreadOnly {
   public:
    MainThreadOnly();
    ~MainThreadOnly();
    MainThreadOnly(const MainThreadOnly&) = delete;
    MainThreadOnly& operator=(const MainThreadOnly&) = delete;

   private:
    sigset_t previous_;
  };

  /// The record for `signal` (the table above), or nullptr for a signal not handled here.
  static const char* message(int signal);
};
