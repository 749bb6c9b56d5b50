// Writing a session.
#include <ctime>

#include "core/Exception.h"
#include "jobs/Burn.h"
#include "server/Server.h"
#include "storage/Session.h"

void Server::cmdBurnSession(const Args& args) {
  String text(line);
  if (text.indexOf("multi") >= 0) options.closeCD = false;
  if (text.indexOf("offline") >= 0) options.burnOffline = true;
  if (args.size() == 1 && args[0].equalsIgnoreCase("--reserveWriterOffline")) {
    OK("reserving and burning offline");
    connection_.goOffline();
    options.burnOffline = true;
  }
  // The session is closed after the burn, whatever its outcome; its directory stays.
  try {
    Burn(*this).burnSession();
  } catch (const Exception&) {
    session.reset();
    throw;
  }
  session.reset();
  OK("cdrecord success");
}

void Server::markWriteStart() { writeStart = std::time(nullptr); }

void Server::writeDVD() { throw Exception("not supported yet"); }
