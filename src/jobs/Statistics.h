// The accounting files in the log directory: "connects" (one line per connection),
// "sessions" (one line per writing job) and "CDinfos" (the medium of each job), and the
// mail to the administrator when a job failed.
#pragma once

#include <time.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/JobResult.h"
#include "core/Mutex.h"
#include "core/String.h"
#include "jobs/JobCounters.h"

class Config;
class Log;

/// Appends the statistics lines. Each file is opened, appended to and closed per line under
/// its own lock; a file that cannot be opened is skipped, a line that cannot be written is
/// logged ("can't write the statistics record to <file>: <reason>"). Lock order: the sessions lock
/// before the CDinfos lock (`logSession` holds the first while it calls `logCDinfo`).
/// Safe to use from every connection thread.
class Statistics {
 public:
  /// Bytes of sound in one block of an audio disc.
  static constexpr int kAudioBlockBytes = 2352;

  /// A row of the status page's table of recent sessions: the job's end as "YYYYMMDD" and
  /// "hh:mm:ss", "clientUser@peer", the bytes written and the result with its blanks.
  /// `kind` is the record's kind letter.
  using SessionRow = std::function<void(const String& date, const String& time, const String& user,
                                        int64_t bytes, const char* kind, const JobResult& result)>;
  /// Sends a mail: subject, address, body; true when it went out.
  using MailSender =
      std::function<bool(const String& subject, const String& address, const std::string& body)>;
  /// Where a job's end goes besides the files, fixed as the statistics are made.
  struct Outlets {
    /// Receives the status row of every job (empty: no row).
    SessionRow sessionRow;
    /// The mail program's sender (empty: no mail).
    MailSender mail;
  };

  /// The files go to `config`'s log directory; the failure mails to its `eMailOnError`
  /// through `outlets.mail`, and every job's row goes to `outlets.sessionRow`. A record that
  /// cannot be written is reported to `log`. Both must outlive the statistics.
  Statistics(const Config& config, Log& log, Outlets outlets = {})
      : config_(config),
        log_(log),
        addSessionRow_(std::move(outlets.sessionRow)),
        sendMail_(std::move(outlets.mail)) {}

  /// What a writing job wrote, as the letter of its "sessions" record tells: a file tree
  /// ("S"), an image or audio tracks ("I"), a copy ("C").
  enum class Record { kFileTree, kTracks, kCopy };
  /// The record's letter.
  static const char* letter(Record record);
  /// The record of `letter`: "I" tracks, "C" a copy, any other a file tree.
  static Record recordOf(const char* letter);
  /// The counters' kind of a record: any written to a DVD (`dvd`) counts as DVD.
  static JobKind kindOf(Record record, bool dvd);

  /// What the lines of one writing job tell: the connection, the last write run and the
  /// medium record of the disc in the writer.
  struct Job {
    time_t connectionStart = 0;
    String userName{"unknown"};
    String clientUserName{"unknown"};
    String peerName{"unknown"};
    /// Start of the last write run.
    time_t writeStart = 0;
    int manufacturerIndex = -2;
    bool erasable = false;
    int blocksTotal = 0;
    int blocksCurrent = 0;
    int blocksRemaining = 0;
    int sectorSize = 2048;
    int writeSpeed = 1;
    /// Written to a DVD (the metrics count it as a DVD job).
    bool dvd = false;
  };

  /// Local time as "YYYYMMDD hh:mm:ss".
  static String timestamp(time_t t);
  /// `seconds` as "hh:mm:ss" of that many seconds after the epoch in UTC: whole days are
  /// dropped, so 25 hours read "01:00:00".
  static String duration(time_t seconds);
  /// `text` with every blank and control character (a line feed, a tab) replaced by '_', so
  /// that it stays one word of one line.
  static String oneWord(const String& text);
  /// Bytes the job of `record` wrote, from the blocks written (blocks current - blocks
  /// remaining, none when remaining is not below current): for tracks ("I") 2352 bytes a
  /// block, the audio a block holds; for any other (sector size / 512) x blocks / 2 KB.
  static int64_t bytesWritten(const Job& job, Record record);

  /// The "connects" line: start, user (20 wide), duration until `now`, bytes received.
  static String connectsLine(time_t start, const String& userName, time_t now,
                             int64_t bytesReceived);
  /// The "sessions" line: start, user (20 wide), 00:00:00 (no earlier mark is kept), the
  /// duration of the last write run until `now`, bytes written, the record's letter and the
  /// result's text.
  static String sessionsLine(const Job& job, Record record, const JobResult& result, time_t now);
  /// The "CDinfos" line: the medium text and the result's text.
  static String cdinfoLine(const Job& job, const JobResult& result);

  /// Appends a connection's line to "connects".
  void logConnect(time_t start, const String& userName, int64_t bytesReceived)
      EXCLUDES(connectsMutex_);
  /// Appends the job's line to "sessions"; then, only when that file could be opened: adds
  /// the status row, appends the "CDinfos" line and, for a failure and a configured
  /// "eMailOnError", mails "CD-Writer-Error" to that address.
  void logSession(const Job& job, Record record, const JobResult& result)
      EXCLUDES(sessionsMutex_, cdinfosMutex_);
  /// Appends the job's medium line to "CDinfos".
  void logCDinfo(const Job& job, const JobResult& result) EXCLUDES(cdinfosMutex_);

  /// Every job's and connection's end, counted by `logSession` and `logConnect` (whether
  /// or not their files could be written).
  JobCounters counters;

 private:
  /// Appends `line` to `name` in the log directory; false when it cannot be opened.
  bool append(const char* name, const String& line) const;

  const Config& config_;
  Log& log_;
  const SessionRow addSessionRow_;
  const MailSender sendMail_;

  // Each guards the appends to its file, which has no member here to be GUARDED_BY it.
  Mutex connectsMutex_;
  Mutex sessionsMutex_ ACQUIRED_BEFORE(cdinfosMutex_);
  Mutex cdinfosMutex_;
};
