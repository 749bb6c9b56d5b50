// The commands by which a client identifies itself, and the ones that only keep it talking.
#include <string>

#include "core/Log.h"
#include "jobs/ClientConnection.h"
#include "server/AccountCommands.h"
#include "server/ConnectionIdentity.h"
#include "server/ServerContext.h"

void AccountCommands::cmdClient(const CommandArgs&) { connection_.OK(""); }

void AccountCommands::cmdNoop(const CommandArgs&) { connection_.OK(""); }

void AccountCommands::cmdQuit(const CommandArgs&) {
  context_.log().log(3, "connection terminated by client");
  connection_.OK("");
  connection_.finish();
}

void AccountCommands::cmdSystem(const CommandArgs& args) {
  if (!args.empty()) identity_.clientSystem = args[0];
  if (args.size() > 1) identity_.clientSystemVersion = args[1];
  connection_.OK("");
}

void AccountCommands::cmdUser(const CommandArgs& args) {
  if (!args.empty() && !args[0].equalsIgnoreCase("noID")) identity_.clientUserID = args[0];
  if (args.size() > 1) identity_.clientUserName = args[1];
  // Without a login the name of the sessions is made from what the client told.
  if (identity_.userName == "unknown") {
    std::string made = identity_.clientSystem.str();
    if (identity_.clientUserID != "unknown") made += "-" + identity_.clientUserID.str();
    made += "-" + identity_.clientUserName.str();
    constexpr size_t kLongest = ClientConnection::kLineSize - 1;
    if (made.size() > kLongest) made.resize(kLongest);
    identity_.userName = String(made);
  }
  connection_.OK("");
}

void AccountCommands::cmdVm(const CommandArgs&) { connection_.OK(""); }
