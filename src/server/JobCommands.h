// The handler group of the writing jobs: blanking, burning a session and copying a CD, and
// the reporter through which those jobs talk back to the connection.
#pragma once

#include "jobs/Job.h"
#include "server/Command.h"

class ClientConnection;
class OptionCommands;
class ServerContext;
class SessionCommands;
struct ConnectionIdentity;

/// Runs the jobs of src/jobs on the connection's thread. It owns what the jobs keep of the
/// connection from one command to the next (`HeldDrives`: the drives it holds, the record of
/// the disc in its writer, the child processes' count, the start of the last write run),
/// gives each job the process's services and the request taken as its command starts, and
/// is the jobs' `JobReporter`, which passes their lines on to the connection. Belongs to the
/// connection's thread.
class JobCommands : public JobReporter {
 public:
  JobCommands(const ConnectionIdentity& identity, ClientConnection& connection,
              ServerContext& context, OptionCommands& options, SessionCommands& sessions)
      : identity_(identity),
        connection_(connection),
        context_(context),
        options_(options),
        sessions_(sessions) {}
  JobCommands(const JobCommands&) = delete;
  JobCommands& operator=(const JobCommands&) = delete;

  // The commands. `request.line` holds the whole command line.
  void cmdBlank(const CommandRequest& request);
  void cmdBurnCopy(const CommandArgs& args);
  void cmdBurnSession(const CommandRequest& request);

  // QueueClient and JobReporter: the connection's rules.
  int queueId() const override;
  void tellClient(const String& text) override;
  bool waitForCancel(int seconds) override;
  void hint(const String& text) override;
  void info(const String& text) override;
  void toolLine(const char* kind, const String& text) override;
  void goOffline() override;
  bool isOffline() const override;

 private:
  /// A job of the command starting now: the options and the open session as they are.
  Job job();

  const ConnectionIdentity& identity_;
  ClientConnection& connection_;
  ServerContext& context_;
  OptionCommands& options_;
  SessionCommands& sessions_;
  HeldDrives held_;
};
