// Who is at the other end of one connection: what the client told of itself and the account
// it logged in to.
#pragma once

#include <ctime>

#include "core/String.h"

/// Filled by the connection's start and by the identification and account commands
/// (`AccountCommands`); the other handler groups read it. Every name is "unknown" until it
/// is known. Belongs to the connection's thread.
struct ConnectionIdentity {
  /// When the interpreter was made.
  time_t start = 0;
  /// The client's address in dotted form.
  String peerName{"unknown"};
  /// The connection came in over TLS.
  bool overTls = false;
  /// What "system" and "user" told.
  String clientSystem{"unknown"};
  String clientSystemVersion{"unknown"};
  String clientUserID{"unknown"};
  String clientUserName{"unknown"};
  /// The login name, or one made from the client's identification.
  String userName{"unknown"};
  /// The account's password hash; "unknown" while not logged in.
  String passwordHash{"unknown"};

  bool loggedIn() const { return passwordHash != "unknown"; }
};
