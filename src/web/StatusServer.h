// The optional second port: every request is sent on to the main port.
#pragma once

#include <atomic>

#include "core/Thread.h"
#include "web/Status.h"

class Log;
class SocketInputStream;

/// A thread on "statusPortNo" that answers every request with 301 to the start page of the
/// main port. Each connection is served on a thread of its own within the request deadline,
/// so a peer that falls silent holds up no other (a scrape of the metrics, say); at most
/// kMaxConnections are served at once, and one beyond them is closed unanswered.
class StatusServer : public Thread {
 public:
  /// Most connections of the status port served at the same time.
  static constexpr int kMaxConnections = 64;

  /// Listens on `port` through `openPort` once the thread runs; answers /metrics and
  /// /status.json from `status` and redirects the rest to the main port of its
  /// configuration; logs to `log`. Both must outlive it.
  StatusServer(int port, Status::PortOpener openPort, Status& status, Log& log);

  /// Accepts and answers connections for the life of the process. A port that cannot be
  /// opened is logged at level 1 and ends the thread.
  void run() override;

  /// The redirect target for a request to `host` arriving on connection `fd`:
  /// "http://" (over TLS "https://") + host + ":" + `mainPort`. A host that is empty or not a plain
  /// host name (letters, digits, '.', '-', '_') is replaced by the address the connection came in
  /// on.
  static String locationFor(const String& host, int fd, int mainPort, bool overTls = false);

 private:
  class Request;

  /// Reads the request on `fd` and sends the redirect; `origin` is the TCP connection it came
  /// in on (`fd` itself unless `overTls`).
  void serve(int fd, int origin, bool overTls);
  /// Serves `fd` (the `n`th connection) and closes it; on the connection's own thread.
  void finish(int fd, int n);

  int port_;
  Status::PortOpener openPort_;
  Status& status_;
  Log& log_;
  /// Connections being served now.
  std::atomic<int> serving_{0};
};
