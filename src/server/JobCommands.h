// The handler group of the writing jobs: blanking, burning a session, copying a CD and the
// verify step, and the connection as those jobs see it.
#pragma once

#include <ctime>

#include "jobs/BurnClient.h"
#include "jobs/Statistics.h"
#include "media/MediumInfo.h"
#include "server/Command.h"

class ClientConnection;
class MediaSupport;
class OptionCommands;
class ServerContext;
class SessionCommands;
struct ConnectionIdentity;

/// Runs the jobs of src/jobs on the connection's thread and is their `BurnClient`: it owns
/// what the jobs keep of the connection (the drives it holds, the record of the disc in its
/// writer, the child processes' count, the start of the last write run) and passes the rest
/// on to the connection, the identity, the options and the sessions group. How it blanks
/// and writes DVD media is the interpreter's `MediaSupport`. Belongs to the connection's
/// thread.
class JobCommands : public BurnClient {
 public:
  JobCommands(const ConnectionIdentity& identity, ClientConnection& connection,
              ServerContext& context, OptionCommands& options, SessionCommands& sessions,
              const MediaSupport& media)
      : identity_(identity),
        connection_(connection),
        context_(context),
        options_(options),
        sessions_(sessions),
        media_(media) {}
  JobCommands(const JobCommands&) = delete;
  JobCommands& operator=(const JobCommands&) = delete;

  // The commands (JobCommands.cpp). `request.line` holds the whole command line.
  void cmdBlank(const CommandRequest& request);
  void cmdBurnCopy(const CommandArgs& args);
  void cmdBurnSession(const CommandRequest& request);

  // QueueClient, JobClient and BurnClient (JobCommandsClient.cpp).
  int queueId() const override;
  void tellClient(const String& text) override;
  bool waitForCancel(int seconds) override;
  void hint(const String& text) override;
  void info(const String& text) override;
  void toolLine(const char* kind, const String& text) override;
  void goOffline() override;
  bool isOffline() const override;
  String user() const override;
  String holderName() const override;
  String peer() const override;
  time_t startTime() const override;
  String nextChildLog() override;
  int writer() const override;
  void setWriter(int number) override;
  int reader() const override;
  void setReader(int number) override;
  MediumInfo& medium() override;
  SessionOptions& sessionOptions() override;
  Session* openSession() override;
  Drives& drives() override;
  JobCounters* counters() override;
  const Config& config() const override;
  Log& log() const override;
  /// `MediaSupport::blank`.
  void blankDisc(const String& type) override;
  void markWriteStart() override;
  /// Appends a writing job's lines to "sessions" and "CDinfos" (see `Statistics`).
  void logSession(const char* kind, const String& result) override;
  /// `MediaSupport::writeDVD`.
  void writeDVD() override;
  /// Compares the written disc with the open session's tree or image.
  void verify() override;

 private:
  /// This connection's part of a statistics line.
  Statistics::Job statisticsJob() const;

  const ConnectionIdentity& identity_;
  ClientConnection& connection_;
  ServerContext& context_;
  OptionCommands& options_;
  SessionCommands& sessions_;
  const MediaSupport& media_;

  /// Reader and writer held by this connection, -1 for none.
  int readerNumber_ = -1;
  int writerNumber_ = -1;
  /// What is known of the disc in the connection's writer.
  MediumInfo mediumInfo_;
  /// Child processes started so far.
  int childCounter_ = 0;
  /// Start of the last write run, for the statistics.
  time_t writeStart_ = 0;
};
