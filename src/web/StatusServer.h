// The optional second port: every request is sent on to the main port.
#pragma once

#include "core/Thread.h"
#include "web/Status.h"

class Log;
class SocketInputStream;

/// A thread on "statusPortNo" that answers every request with 301 to the start page of the
/// main port. Serves one connection at a time, each within the request deadline, so a slow
/// peer delays the others for at most that long.
class StatusServer : public Thread {
 public:
  /// Listens on `port` through `openPort` once the thread runs; answers /metrics and
  /// /status.json from `status` and redirects the rest to the main port of its
  /// configuration; logs to `log`. Both must outlive it.
  StatusServer(int port, Status::PortOpener openPort, Status& status, Log& log);

  /// Accepts and answers connections for the life of the process. A port that cannot be
  /// opened is logged at level 1 and ends the thread.
  void run() override;

  /// The redirect target for a request to `host` arriving on connection `fd`:
  /// "http://" + host + ":" + `mainPort`. A host that is empty or not a plain host name (letters,
  /// digits, '.', '-', '_') is replaced by the address the connection came in on.
  static String locationFor(const String& host, int fd, int mainPort);

 private:
  /// Reads the request on `fd` and sends the redirect.
  void serve(int fd);

  int port_;
  Status::PortOpener openPort_;
  Status& status_;
  Log& log_;
};
