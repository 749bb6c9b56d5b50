// The writing commands: blanking, copying a CD and writing a session with its verify step.
#include "server/JobCommands.h"

#include "core/Exception.h"
#include "jobs/Blank.h"
#include "jobs/Burn.h"
#include "jobs/ClientConnection.h"
#include "jobs/Copy.h"
#include "jobs/Drives.h"
#include "jobs/Statistics.h"
#include "server/ConnectionIdentity.h"
#include "server/OptionCommands.h"
#include "server/ServerContext.h"
#include "server/SessionCommands.h"

Job JobCommands::job() {
  // Made at start-up unless the configuration is in error, and then no command runs.
  Drives* drives = context_.drives();
  if (drives == nullptr) throw Exception("internal error: no drive tables");
  JobRequest request;
  request.options = options_.options();
  request.session = sessions_.openSession();
  request.connectionStart = identity_.start;
  request.userName = identity_.userName;
  request.clientUserName = identity_.clientUserName;
  request.holderName = identity_.loggedIn() ? identity_.userName : String("anonymous");
  if (identity_.loggedIn()) request.accountName = identity_.userName;
  request.peerName = identity_.peerName;
  return Job(JobServices{context_.config(), context_.log(), *drives, context_.statistics(),
                         context_.catalogue()},
             std::move(request), reporter_, held_);
}

void JobCommands::cmdBlank(const CommandRequest& request) {
  Job blank = job();
  Blank::command(blank, String(request.line));
  connection_.OK("cdrecord success");
}

void JobCommands::cmdBurnCopy(const CommandArgs&) {
  Job copy = job();
  Copy(copy).burnCopy();
  connection_.OK("cdrecord success");
}

void JobCommands::cmdBurnSession(const CommandRequest& request) {
  SessionOptions& options = options_.options();
  String text(request.line);
  if (text.indexOf("multi") >= 0) options.closeCD = false;
  if (text.indexOf("offline") >= 0) options.burnOffline = true;
  const CommandArgs& args = request.args;
  if (args.size() == 1 && args[0].equalsIgnoreCase("--reserveWriterOffline")) {
    connection_.OK("reserving and burning offline");
    connection_.goOffline();
    options.burnOffline = true;
  }
  Job burn = job();
  // The session is closed after the burn, whatever its outcome; its directory stays. A disc
  // that could take no further session was written closed, and the options keep that.
  try {
    Burn(burn).burnSession();
  } catch (const Exception&) {
    options.closeCD = burn.request.options.closeCD;
    sessions_.closeSession();
    throw;
  }
  options.closeCD = burn.request.options.closeCD;
  sessions_.closeSession();
  connection_.OK("cdrecord success");
}
