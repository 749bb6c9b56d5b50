// The commands by which a client identifies itself, and the ones that only keep it talking.
#include "core/Log.h"
#include "server/Server.h"

void Server::cmdClient(const Args&) { OK(""); }

void Server::cmdNoop(const Args&) { OK(""); }

void Server::cmdQuit(const Args&) {
  theLog.log(3, "connection terminated by client");
  OK("");
  closed = true;
}

void Server::cmdSystem(const Args& args) {
  if (!args.empty()) clientSystem = args[0];
  if (args.size() > 1) clientSystemVersion = args[1];
  OK("");
}

void Server::cmdUser(const Args& args) {
  if (!args.empty() && !args[0].equalsIgnoreCase("noID")) clientUserID = args[0];
  if (args.size() > 1) clientUserName = args[1];
  // Without a login the name of the sessions is made from what the client told.
  if (userName == "unknown") {
    std::string made = clientSystem.str();
    if (clientUserID != "unknown") made += "-" + clientUserID.str();
    made += "-" + clientUserName.str();
    if (made.size() > static_cast<size_t>(kLineSize - 1)) made.resize(kLineSize - 1);
    userName = String(made);
  }
  OK("");
}

void Server::cmdVm(const Args&) { OK(""); }
