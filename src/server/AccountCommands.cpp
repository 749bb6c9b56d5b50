// The account commands: creating an account, logging in and changing the password. The work
// on the accounts file is the Accounts object's; these handlers connect it to the connection.
#include <algorithm>
#include <string>

#include "config/Config.h"
#include "core/Exception.h"
#include "server/Accounts.h"
#include "server/Server.h"
#include "server/ServerContext.h"

namespace {

/// Clients before protocol version 3 send a login that the server does not check.
constexpr int32_t kCheckedLoginProtocol = 3;

}  // namespace

// The accounts of the process; missing only when start-up could not build them.
Accounts& Server::accounts() const {
  Accounts* found = context.accounts();
  if (found == nullptr) throw Exception("Cannot open %s.", config().accountsFile().c_str());
  return *found;
}

void Server::cmdNewAccount(const Args& args) {
  accounts().newAccount(args[0], args[1]);
  OK("added");
}

void Server::cmdLogin(const Args& args) {
  if (connection_.protocol() >= kCheckedLoginProtocol) {
    passwordHash = accounts().login(args[0], args[1]);
    // The account's own name: "a:b" logs in as the account stored as "a_b", and the name
    // owns sessions and projects.
    std::string name = args[0].str();
    std::replace(name.begin(), name.end(), ':', '_');
    userName = String(name);
  }
  OK("LOGIN completed");
}

void Server::cmdChangePassword(const Args& args) {
  accounts().changePassword(userName, args[0]);
  OK("%s", "");
}
