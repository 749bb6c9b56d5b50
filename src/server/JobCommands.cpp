// The writing commands: blanking, copying a CD and writing a session with its verify step.
#include "server/JobCommands.h"

#include <ctime>

#include "core/Exception.h"
#include "jobs/Blank.h"
#include "jobs/Burn.h"
#include "jobs/Copy.h"
#include "jobs/Verify.h"
#include "server/ClientConnection.h"
#include "server/OptionCommands.h"
#include "server/SessionCommands.h"

void JobCommands::cmdBlank(const CommandRequest& request) {
  Blank::command(*this, String(request.line));
  connection_.OK("cdrecord success");
}

void JobCommands::cmdBurnCopy(const CommandArgs&) {
  Copy(*this).burnCopy();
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
  // The session is closed after the burn, whatever its outcome; its directory stays.
  try {
    Burn(*this).burnSession();
  } catch (const Exception&) {
    sessions_.closeSession();
    throw;
  }
  sessions_.closeSession();
  connection_.OK("cdrecord success");
}

// The verify step of burnSession: the written disc against the open session.
void JobCommands::verify() { Verify::run(*this, Verify::Source::kSession); }

void JobCommands::markWriteStart() { writeStart_ = std::time(nullptr); }
