// The handler group of identification and accounts: the commands by which a client tells who
// it is, logs in and manages its account, and the ones that only keep it talking.
#pragma once

#include "server/Command.h"

class Accounts;
class ClientConnection;
class ServerContext;
struct ConnectionIdentity;

/// Fills the connection's `ConnectionIdentity`; works on the process's accounts. Belongs to
/// the connection's thread.
class AccountCommands {
 public:
  AccountCommands(ConnectionIdentity& identity, ClientConnection& connection,
                  ServerContext& context)
      : identity_(identity), connection_(connection), context_(context) {}
  AccountCommands(const AccountCommands&) = delete;
  AccountCommands& operator=(const AccountCommands&) = delete;

  // Identification (IdentCommands.cpp).
  void cmdClient(const CommandArgs& args);
  void cmdNoop(const CommandArgs& args);
  void cmdQuit(const CommandArgs& args);
  void cmdSystem(const CommandArgs& args);
  void cmdUser(const CommandArgs& args);
  void cmdVm(const CommandArgs& args);
  // Accounts (AccountCommands.cpp). `cmdLogin` gets the clear password as args[1],
  // `cmdChangePassword` as args[0]; the logged line shows them masked.
  void cmdChangePassword(const CommandArgs& args);
  void cmdLogin(const CommandArgs& args);
  void cmdNewAccount(const CommandArgs& args);

 private:
  /// The accounts of the process; throws while they do not exist.
  Accounts& accounts() const;

  ConnectionIdentity& identity_;
  ClientConnection& connection_;
  ServerContext& context_;
};
