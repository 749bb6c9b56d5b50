// The status page's live parts: the tables, the recent sessions, the configuration error
// text and the about page.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/JobResult.h"
#include "core/Mutex.h"
#include "core/String.h"
#include "web/HTTPServer.h"
#include "web/PageCache.h"

class Config;
class Log;
class StatusSource;
class TlsServer;

/// The status object of the process (made by main). Produces the HTML fragments that the
/// template "status.html" takes in place of its markers; every value that comes from a client
/// is escaped. Keeps the ten most recent writing sessions.
///
/// Thread safety. The tables are built on any connection thread. The ring and the session
/// counters are guarded by `mutex_`; `addSession` is called under the sessions-file lock of
/// the statistics, so the lock order is sessions file, then ring. The drive and store figures
/// come from the `StatusSource` as snapshots, without their owners' locks.
class Status {
 public:
  /// Rows kept in the ring of recent sessions.
  static constexpr int kRecentSessions = 10;
  /// Longest line of the "sessions" file that is read; longer lines are read in pieces.
  static constexpr int kSessionsLineSize = 4096;
  /// Longest date, time and user word taken from a line of the "sessions" file.
  static constexpr int kSessionsWordSize = 79;

  /// Opens the status port's listening socket: returns its descriptor or throws.
  using PortOpener = std::function<int(int port)>;

  /// Builds nothing and reads nothing; the tables follow `config`, and the status page
  /// reloads it while it is in error. The status server logs to `log`. Both must outlive
  /// the status.
  Status(Config& config, Log& log) : config_(config), log_(log) {}
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  /// Where the live facts come from (not owned; must outlive every page built later).
  /// Without one, the drive tables are empty and the counters 0.
  void setSource(StatusSource* source) { source_ = source; }
  /// The source set, or nullptr.
  const StatusSource* source() const { return source_; }

  /// The ports' TLS (not owned; must outlive every connection), or nullptr: plain only.
  void setTls(TlsServer* tls) { tls_ = tls; }
  TlsServer* tls() const { return tls_; }
  /// Whether a connection that begins with a handshake record on `fd` is to be taken as TLS.
  bool takesTls(int fd) const;

  /// The configuration the pages show.
  Config& config() const { return config_; }
  /// The log of the status pages and the status server.
  Log& log() const { return log_; }
  /// The web server's files and pages kept between requests (HTTPServer::buildSharedPage).
  PageCache& pageCache() const { return pageCache_; }
  /// The daemon's directories as resolved for the web server's checks (HTTPServer::isDaemonFile).
  DaemonDirectories& daemonDirectories() const { return daemonDirectories_; }
  /// The web server's request deadline (HTTPServer::kRequestSeconds unless set).
  int requestMilliseconds() const { return requestMilliseconds_; }
  /// How long a kept connection waits for its next request (HTTPServer::kKeepAliveSeconds
  /// unless set).
  int keepAliveMilliseconds() const { return keepAliveMilliseconds_; }
  /// Sets both waits; before `init` and the first connection.
  void setWebWaits(int requestMs, int keepAliveMs) {
    requestMilliseconds_ = requestMs;
    keepAliveMilliseconds_ = keepAliveMs;
  }
  /// Counts a status page served and returns its number (the first is 1).
  int countStatusPage() { return ++statusPagesServed_; }
  /// The number of status pages served since start.
  int statusPagesServed() const { return statusPagesServed_.load(); }

  /// Loads the recent sessions from the statistics file; when "statusPortNo" is not 0,
  /// starts the status server thread on the port `openPort` opens. Called once at start-up
  /// inside a scope that keeps the signals for the main thread.
  void init(PortOpener openPort);

  /// One row per configured writer: number, type, state, then the time left of a
  /// reservation or the percent done with a progress bar.
  String writersTable() const;
  /// One row per configured reader with its address and state; empty unless "copySupport"
  /// is on.
  String readersTable() const;
  /// Connections and open projects, with their limits.
  String connectionsTable() const;
  /// The header row and the recent sessions, newest first.
  String sessionsTable() const EXCLUDES(mutex_);
  /// Projects and size of the spool store, with their limits.
  String storeTable() const;
  /// Sessions and bytes written (as people read sizes) since start-up and in all.
  String statisticsTable() const EXCLUDES(mutex_);
  /// While the configuration is in error, reloads it once; found sound again, runs the
  /// interpreter's one-time set-up (`StatusSource::initServer`). Nothing while it is sound.
  /// The status page calls it before it reads `configError`.
  void reloadIfBroken();
  /// Reads only: empty while the configuration is sound and the store is there; in error,
  /// the error with its hint (text in "[...]" as a command box); sound without a store, a
  /// complaint about that.
  String configError() const;
  /// The about page: a whole document with the product, the translation and the tools.
  String aboutPage() const;

  /// Adds a finished session as the newest row; a result that succeeded counts the session
  /// and its bytes. `date`, `time` and `user` are escaped; of `result` the row keeps only
  /// what public pages show (`JobResult::shown`): these pages are public, and a failure's
  /// text stays with the client that ran the job, the statistics files and the
  /// administrator's mail. `kind` is the statistics record's kind letter.
  void addSession(const String& date, const String& time, const String& user, int64_t sizeInBytes,
                  const JobResult& result, const String& kind = String()) EXCLUDES(mutex_);

  /// One of the recent sessions as it was added, unescaped, with the public form of its
  /// result.
  struct SessionRecord {
    std::string date;  // "YYYYMMDD" as the statistics files have it
    std::string time;  // "hh:mm:ss"
    std::string user;
    std::string kind;
    int64_t bytes = 0;
    std::string result;
  };
  /// The recent sessions, newest first.
  std::vector<SessionRecord> recentSessions() const EXCLUDES(mutex_);
  /// Reads "sessions" in the log directory into the ring and sets the "before" totals from
  /// it; the "now" totals restart at 0. A missing file is no error.
  void loadSessions() EXCLUDES(mutex_);

 private:
  Config& config_;
  Log& log_;
  StatusSource* source_ = nullptr;
  TlsServer* tls_ = nullptr;
  mutable PageCache pageCache_;
  mutable DaemonDirectories daemonDirectories_;
  std::atomic<int> statusPagesServed_{0};
  int requestMilliseconds_ = HTTPServer::kRequestSeconds * 1000;
  int keepAliveMilliseconds_ = HTTPServer::kKeepAliveSeconds * 1000;
  mutable Mutex mutex_;
  // Plain strings: the ring is built before main, when no String should exist yet.
  std::array<std::string, kRecentSessions> recentSessions_;
  std::array<SessionRecord, kRecentSessions> recentRecords_;  // beside recentSessions_
  int ringStart_ = 0;
  int ringCount_ = 0;
  int rowNumber_ = 0;
  int sessionsNow_ = 0;
  int sessionsBefore_ = 0;
  int64_t bytesNow_ = 0;
  int64_t bytesBefore_ = 0;
};
