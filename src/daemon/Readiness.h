// What the daemon tells systemd when systemd started it with a notification socket: that it
// is ready, a one-line status, and that its accept loop is alive.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/Exception.h"

class Config;
class Log;
class StatusSource;

/// The notifications of a `Type=notify` service, datagrams to the socket that NOTIFY_SOCKET
/// names (a path, or "@name" in the abstract namespace). Without NOTIFY_SOCKET every call
/// does nothing and the accept loop waits as long as it likes. A notification never waits:
/// one that finds the socket's queue full (nobody reads it) is dropped and logged, so the
/// accept loop goes on. Used on the main thread only, from the accept loop.
class Readiness {
 public:
  /// Without a watchdog the loop still wakes this often, so that the status follows the
  /// drives when nobody connects.
  static constexpr int kStatusRefreshMs = 5000;

  /// Reads NOTIFY_SOCKET, and the watchdog's interval from WATCHDOG_USEC when WATCHDOG_PID
  /// names this process (or is not set). Made in the process that serves, after detaching.
  /// Dropped notifications are logged to `log` (none without), which must outlive it.
  explicit Readiness(Log* log = nullptr);
  ~Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  /// Whether systemd listens.
  bool enabled() const { return enabled_; }
  /// The longest wait of the accept loop between wake-ups: half the watchdog's interval, or
  /// `kStatusRefreshMs` without a watchdog; -1 (no limit) without NOTIFY_SOCKET.
  int wakeMilliseconds() const { return wakeMs_; }

  /// "READY=1": the one-time set-up is done and the port accepts connections.
  void ready();
  /// "STATUS=<text>", only when `text` differs from the last status delivered.
  void status(const std::string& text);
  /// "WATCHDOG=1" when the watchdog is on.
  void watchdog();

  /// A wake-up of the accept loop: the status from `source` and `config` (see `summary`)
  /// and the watchdog's ping. Wake-ups closer together than half `wakeMilliseconds` (a
  /// burst of connections) send nothing; a wait that ran out always comes later than that.
  void wakeUp(const StatusSource* source, const Config& config);

  /// The status line: "configuration error: <message>" while the configuration is in error,
  /// else "<n> writers, <k> writing, queue <q>", where a writer counts as writing from
  /// blanking to verifying and the queue is the connections waiting for a writer. Control
  /// characters of the message become blanks, so the text stays one line.
  static std::string summary(const StatusSource* source, int writerCount,
                             const std::optional<Exception>& configError);

 private:
  /// Sends `message` without waiting; whether it was delivered.
  bool send(const std::string& message);

  Log* log_;
  bool enabled_ = false;
  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
  /// The last notification found the queue full (the next drop is not logged again).
  bool dropping_ = false;
  uint64_t watchdogUsec_ = 0;
  int wakeMs_ = -1;
  std::string lastStatus_;
  std::optional<std::chrono::steady_clock::time_point> lastWakeUp_;
};
