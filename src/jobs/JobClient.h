// The connection as a writing job sees it.
#pragma once

#include <ctime>

#include "core/String.h"
#include "storage/QueueClient.h"

class Config;
class Drives;
class JobCounters;
class Log;
class Session;
class SessionOptions;
struct MediumInfo;

/// What a writing job (blanking, burning, copying, verifying, the medium queries and the
/// reservation) needs of the connection it works for, so that the jobs live below the
/// command interpreter and can be driven by a recording fake in tests. The interpreter's
/// jobs group (`JobCommands`) implements it. Used by the connection's own thread only.
///
/// Every line sent through this view follows the interpreter's rules: nothing reaches the
/// client once the connection is offline, and tool lines of kind "CDRECORD" or "MKISOFS"
/// only when the client asked to see that tool's output.
class JobClient : public QueueClient {
 public:
  /// Sends "HINT <text>".
  virtual void hint(const String& text) = 0;
  /// Sends "INFO <text>".
  virtual void info(const String& text) = 0;
  /// Sends "<kind> <text>" for a line of a tool's output ("CDRECORD", "MKISOFS",
  /// "Kilncheck", ...).
  virtual void toolLine(const char* kind, const String& text) = 0;
  /// The final reply OK "burning offline" of the running command, after which the
  /// connection is offline: quiet for good, and its waits sleep instead of watching it.
  virtual void goOffline() = 0;
  /// Whether `goOffline` happened.
  virtual bool isOffline() const = 0;

  /// The login name (or the one made from the client's identification).
  virtual String user() const = 0;
  /// Who a drive this connection holds is shown as held by: the account logged in to, or
  /// "anonymous" (what the client's "user" command told is the local user on its machine,
  /// which anyone can tell).
  virtual String holderName() const = 0;
  /// The client's address in dotted form, or "unknown".
  virtual String peer() const = 0;
  /// When the connection began.
  virtual time_t startTime() const = 0;
  /// Path of the output log of the next child program of this connection
  /// (`Process::childLogPath` with its own counter).
  virtual String nextChildLog() = 0;

  /// The writer and reader this connection holds, -1 for none.
  virtual int writer() const = 0;
  virtual void setWriter(int number) = 0;
  virtual int reader() const = 0;
  virtual void setReader(int number) = 0;

  /// The connection's record of the disc in its writer.
  virtual MediumInfo& medium() = 0;
  /// The options of the next job.
  virtual SessionOptions& sessionOptions() = 0;
  /// The open session, or nullptr.
  virtual Session* openSession() = 0;
  /// The drive tables and queues of the process.
  virtual Drives& drives() = 0;
  /// The configuration of the process.
  virtual const Config& config() const = 0;
  /// The log of the process: the jobs' records and their child programs' output.
  virtual Log& log() const = 0;
  /// The job counters of the process's statistics, or nullptr when there are none (a job
  /// without a statistics record of its own, such as blanking, counts itself there).
  virtual JobCounters* counters() { return nullptr; }

  /// Blanks the disc in the connection's writer with `type` ("all", "fast", "session",
  /// "help"): the interpreter's blanking operation, whose DVD+RW form formats instead.
  /// Throws on failure.
  virtual void blankDisc(const String& type) = 0;
};
