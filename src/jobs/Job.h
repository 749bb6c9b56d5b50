// What a writing job works with: the services of the process, the request it serves, the
// reporter of what goes back to the client and the drives the connection holds.
#pragma once

#include <ctime>
#include <utility>

#include "core/String.h"
#include "jobs/SessionOptions.h"
#include "media/MediumInfo.h"
#include "storage/QueueClient.h"

class CatalogueAccess;
class ClientLines;
class Config;
class Drives;
class JobCounters;
class Log;
class Process;
class Session;
class Statistics;

/// The services of the process a job uses; they outlive every job.
struct JobServices {
  const Config& config;
  /// The jobs' records and their child programs' output.
  Log& log;
  /// The drive tables and queues.
  Drives& drives;
  /// The statistics files, or nullptr when there are none.
  Statistics* statistics = nullptr;
  /// The disc catalogue, or nullptr when it is off.
  CatalogueAccess* catalogue = nullptr;
};

/// The command a job serves, taken as the command starts.
struct JobRequest {
  /// The options of the job.
  SessionOptions options{1};
  /// The open session, or nullptr.
  Session* session = nullptr;
  /// When the connection began.
  time_t connectionStart = 0;
  /// The login name (or the one made from the client's identification).
  String userName{"unknown"};
  /// What the client's "user" command told.
  String clientUserName{"unknown"};
  /// Who a drive the job holds is shown as held by: the account logged in to, or
  /// "anonymous" (the local user a client tells of can be anyone).
  String holderName{"anonymous"};
  /// The account logged in to; empty for an anonymous client (whose discs the catalogue
  /// shows to no one).
  String accountName;
  /// The client's address in dotted form, or "unknown".
  String peerName{"unknown"};
};

/// What goes back to the client while a job runs, and the waits that watch it, passed on to
/// the connection. Every line follows the connection's rules: nothing reaches the client once
/// the connection is offline, and tool lines of kind "CDRECORD" or "MKISOFS" only when the
/// client asked to see that tool's output.
class JobReporter final : public QueueClient {
 public:
  explicit JobReporter(ClientLines& connection) : connection_(connection) {}
  JobReporter(const JobReporter&) = delete;
  JobReporter& operator=(const JobReporter&) = delete;

  /// Sends "HINT <text>".
  void hint(const String& text);
  /// Sends "INFO <text>".
  void info(const String& text);
  /// Sends "<kind> <text>" for a line of a tool's output ("CDRECORD", "MKISOFS",
  /// "Kilncheck", ...).
  void toolLine(const char* kind, const String& text);
  /// The final reply OK "burning offline" of the running command, after which the
  /// connection is offline: quiet for good, and its waits sleep instead of watching it.
  void goOffline();
  /// Whether the connection is offline.
  bool isOffline() const;

  // QueueClient: the connection's.
  int queueId() const override;
  void tellClient(const String& text) override;
  bool waitForCancel(int seconds) override;

 private:
  ClientLines& connection_;
};

/// What the connection keeps from one job to the next: the drives it holds, the record of
/// the disc in its writer, the count of its child programs and the start of its last write.
struct HeldDrives {
  /// The writer and reader held, -1 for none.
  int writer = -1;
  int reader = -1;
  /// What is known of the disc in the writer.
  MediumInfo medium;
  /// Child programs started so far.
  int childCounter = 0;
  /// Start of the last write run, for the statistics.
  time_t writeStart = 0;
};

/// One job's view of its connection and the process, made by the interpreter's command on
/// its thread for the length of the command.
class Job {
 public:
  Job(const JobServices& services, JobRequest request, JobReporter& reporter, HeldDrives& held)
      : services(services), request(std::move(request)), reporter(reporter), held(held) {}

  const Config& config() const { return services.config; }
  Log& log() const { return services.log; }
  Drives& drives() const { return services.drives; }
  /// The job counters of the statistics, or nullptr when there are none (a job without a
  /// statistics record of its own, such as blanking, counts itself there).
  JobCounters* counters() const;

  /// Path of the output log of the next child program of the connection
  /// (`Process::childLogPath` with the connection's counter).
  String nextChildLog();
  /// Starts `program`, a child program of the job: logs its arguments, gives it the next
  /// child log (`nextChildLog`) and starts it without input.
  void startChild(Process& program);
  /// Marks the start of a write run (each cdrecord run; the statistics show how long the
  /// last one took).
  void markWriteStart();
  /// Appends the job's lines to the statistics files: "sessions" with `kind` ("S" for a
  /// file tree, "I" for image or audio tracks, "C" for a copy) and `result` ("OK" or the
  /// failure's text), "CDinfos" from the medium record, the status row and the failure mail.
  void logSession(const char* kind, const String& result);

  JobServices services;
  JobRequest request;
  JobReporter& reporter;
  HeldDrives& held;
};
