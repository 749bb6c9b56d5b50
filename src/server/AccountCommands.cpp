// The account commands: creating an account, logging in and changing the password. The work
// on the accounts file is the Accounts object's; these handlers connect it to the connection.
#include "server/AccountCommands.h"

#include <algorithm>
#include <string>

#include "config/Config.h"
#include "core/Exception.h"
#include "jobs/ClientConnection.h"
#include "server/Accounts.h"
#include "server/ConnectionIdentity.h"
#include "server/ServerContext.h"

namespace {

/// Clients before protocol version 3 send a login that the server does not check.
constexpr int32_t kCheckedLoginProtocol = 3;

}  // namespace

// The accounts of the process; missing only when start-up could not build them.
Accounts& AccountCommands::accounts() const {
  Accounts* found = context_.accounts();
  if (found == nullptr) {
    throw Exception("Cannot open %s.", context_.config().accountsFile().c_str());
  }
  return *found;
}

void AccountCommands::cmdNewAccount(const CommandArgs& args) {
  accounts().newAccount(args[0], args[1]);
  connection_.OK("added");
}

void AccountCommands::cmdLogin(const CommandArgs& args) {
  if (connection_.protocol() >= kCheckedLoginProtocol) {
    identity_.passwordHash = accounts().login(args[0], args[1]);
    // The account's own name: "a:b" logs in as the account stored as "a_b", and the name
    // owns sessions and projects.
    std::string name = args[0].str();
    std::replace(name.begin(), name.end(), ':', '_');
    identity_.userName = String(name);
  }
  connection_.OK("LOGIN completed");
}

void AccountCommands::cmdChangePassword(const CommandArgs& args) {
  accounts().changePassword(identity_.userName, args[0]);
  connection_.OK("%s", "");
}
