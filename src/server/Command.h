// The commands of the native protocol as the interpreter dispatches them: a command's request,
// its row in the command table (CommandTable.cpp) and the handler groups the rows point at.
#pragma once

#include <tuple>
#include <vector>

#include "core/String.h"

class AccountCommands;
class AnnouncedBytes;
class ClientConnection;
class Config;
class JobCommands;
class OptionCommands;
class SessionCommands;
class SessionOptions;

/// The decoded arguments of a command, without the command word.
using CommandArgs = std::vector<String>;

/// One command as a handler gets it that needs more than its arguments.
struct CommandRequest {
  /// Decoded, and past the checks of the command's row.
  const CommandArgs& args;
  /// The command line as read, cut at its end (for login and changePassword with the
  /// password masked).
  const char* line;
  /// The data bytes the command announced (putFile, putFileContinue, putTrack), or
  /// nullptr. The dispatcher owns them and reads past what is left of them when the
  /// command ends, however it ends.
  AnnouncedBytes* announced;

  /// `*announced`; throws "internal error: no announced data" for a command without data.
  AnnouncedBytes& data() const;
};

/// The handler groups of one interpreter, as the rows of the command table reach them. A
/// row's handler is a member of exactly one group.
using HandlerGroups = std::tuple<AccountCommands&, OptionCommands&, SessionCommands&, JobCommands&>;

/// One row of the command table: the one place a command's rules live. A row names the
/// fields it sets; a field it leaves out keeps the default below, which asks for nothing:
/// any count of arguments, no login, no session, no path checked, no data announced.
struct Command {
  /// `maxArgs` without an upper bound.
  static constexpr int kAnyCount = -1;

  /// The command word, compared without regard to case.
  const char* name;
  /// Calls the handler on its group, after every check below passed; nullptr for a
  /// flag-setting command.
  void (*handler)(HandlerGroups& groups, const CommandRequest& request) = nullptr;
  /// Fewest and most arguments; `maxArgs` kAnyCount means no upper bound.
  int minArgs = 0;
  int maxArgs = kAnyCount;
  /// `requireLogin`, then `requireSession`, before the handler.
  bool login = false;
  bool session = false;
  /// The line carries a password: with `requireTLS` refused on a connection without TLS.
  bool password = false;
  /// Bit i set: argument i goes through `WireFormat::checkPath`.
  unsigned pathArgs = 0;
  /// Index of the argument that announces the number of data bytes following the line
  /// (uploads), or -1. See `Server::dispatch`.
  int sizeArg = -1;
  /// A wrong count is answered directly with ERR "in command <word>" instead of throwing
  /// "error in command".
  bool countErrorNamesCommand = false;
  /// Extra availability check made after the count; throws when the command is not
  /// available on this server (nullptr: none).
  void (*available)(const Config& config) = nullptr;
  /// A flag-setting command has no handler: it sets this switch of the next job's options
  /// or this switch of the connection, whatever its arguments, and answers OK with an
  /// empty text.
  bool SessionOptions::*option = nullptr;
  void (ClientConnection::*setting)() = nullptr;

  /// The row of `word` (case-insensitive), or nullptr.
  static const Command* find(const String& word);
};
