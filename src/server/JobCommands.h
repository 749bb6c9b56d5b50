// The handler group of the writing jobs: blanking, burning a session and copying a CD.
#pragma once

#include "jobs/ClientConnection.h"
#include "jobs/Job.h"
#include "server/Command.h"

class OptionCommands;
class ServerContext;
class SessionCommands;
struct ConnectionIdentity;

/// Runs the jobs of src/jobs on the connection's thread. It owns what the jobs keep of the
/// connection from one command to the next (`HeldDrives`: the drives it holds, the record of
/// the disc in its writer, the child processes' count, the start of the last write run),
/// gives each job the process's services and the request taken as its command starts, and
/// hands every job the same `JobReporter` over the connection. Belongs to the connection's
/// thread.
class JobCommands {
 public:
  JobCommands(const ConnectionIdentity& identity, ClientConnection& connection,
              ServerContext& context, OptionCommands& options, SessionCommands& sessions)
      : identity_(identity),
        connection_(connection),
        context_(context),
        options_(options),
        sessions_(sessions),
        reporter_(connection) {}
  JobCommands(const JobCommands&) = delete;
  JobCommands& operator=(const JobCommands&) = delete;

  // The commands. `request.line` holds the whole command line.
  void cmdBlank(const CommandRequest& request);
  void cmdBurnCopy(const CommandArgs& args);
  void cmdBurnSession(const CommandRequest& request);

 private:
  /// A job of the command starting now: the options and the open session as they are.
  Job job();

  const ConnectionIdentity& identity_;
  ClientConnection& connection_;
  ServerContext& context_;
  OptionCommands& options_;
  SessionCommands& sessions_;
  JobReporter reporter_;
  HeldDrives held_;

  friend class ServerInspector;
};
