// The command interpreter of one native-client connection: greeting and admission, reading
// command lines and dispatching them to the handler groups through the command table.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "jobs/ClientConnection.h"
#include "server/AccountCommands.h"
#include "server/ConnectionIdentity.h"
#include "server/ConnectionPlaces.h"
#include "server/JobCommands.h"
#include "server/OptionCommands.h"
#include "server/SessionCommands.h"

class Config;
class ServerContext;

/// One connection's interpreter. Created by the connection thread on the accepted
/// descriptor; its jobs write CDs, DVD+RW and DVD+R media. Its construction counts it in,
/// `greet` greets the client and decides admission, `run` serves commands until the
/// connection ends, and its destruction closes the descriptor. Belongs to one thread; only
/// what the context's `Interpreters` hold (the counters, the places, the saved lines) is
/// shared.
///
/// It owns the connection (`ClientConnection`: socket, input, reply rules, protocol version,
/// offline state), the client's `ConnectionIdentity` and the handler groups, each with the
/// state it needs: `AccountCommands` (identification and accounts), `OptionCommands` (the
/// next job's options), `SessionCommands` (the open session, uploads, projects) and
/// `JobCommands` (the writing jobs, and the reporter they talk back through). A command's rules
/// are its row of the command table (Command.h); every command owes exactly one final reply.
class Server final {
 public:
  /// Files kept in logDir/lineStr, one per unknown command: the latest this many.
  static constexpr int kSavedLinesKept = 100;

  /// Takes over `fd` (this object owns it from now on), counts this interpreter in among
  /// those alive (the count decides `greet`'s admission), numbers the connection and logs
  /// its start and peer. Sends nothing. The commands work with the services of `context`,
  /// which outlives this object.
  Server(int fd, ServerContext& context);
  /// The same for a client whose connection reaches this interpreter through `fd` from
  /// elsewhere (the browser client's WebSocket): its peer is `peerAddress` and `peerPort`
  /// instead of the descriptor's.
  Server(int fd, ServerContext& context, const std::string& peerAddress, int peerPort);
  /// Closes the descriptor, writes the connection's statistics line, drops a temporary
  /// session from the store, ends a project recording, counts the connection out and logs
  /// the end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Sends the greeting: the INFO and HINT lines, then OK for a client admitted, or the ERR
  /// of a refusal, which ends the connection. Admitted when the count of interpreters taken
  /// at construction is within the maximum (or an idle place is given up for it) and the
  /// configuration is sound. Called once, by the thread that runs this object, before `run`.
  void greet();
  /// The client reached this connection over TLS; before `run`.
  void setOverTls() { identity_.overTls = true; }
  /// The refusal of a password sent without TLS while `requireTLS` is set.
  static constexpr const char* kPasswordsOverTls =
      "this server takes passwords only over TLS: connect with TLS";

  /// Serves command lines until the connection ends; throws unless `greet` came first.
  void run();
  /// The same, reading `pending` first: what the client sent ahead and an earlier reader of
  /// the descriptor took in.
  void run(std::string_view pending);
  /// Reads one line of at most kLineSize - 1 bytes (the rest of a longer line is the next
  /// line), cuts it at its first NUL, CR or LF and dispatches it. A line with a byte from 1
  /// to 31 is refused and ends the connection; end of input ends it too. An Exception
  /// escaping the command becomes its ERR reply. A line not complete within the
  /// configuration's idleTimeout seconds (0: no limit) ends the connection with "ERR idle
  /// for N seconds"; so does the place taken back for a client of another address
  /// (`ConnectionPlaces`), with its own ERR. A command running, a job or a wait in a queue,
  /// is never idle: the time counts only while the next line is awaited.
  void readCommand();

  /// The whole greeting of a connection refused before any interpreter is made for it (it
  /// came in past the limit of connections), as an interpreter sends it: its lines, each
  /// ending in a line feed, and the final "ERR <n> users (the maximum) are already
  /// connected" (or, with the configuration in error, that refusal).
  static std::string refusalGreeting(const Config& config);

 private:
  static constexpr int kLineSize = ClientConnection::kLineSize;

  /// Runs the cut command line in `line_` through the rules of its row of the command table.
  void dispatch();
  void saveLineStr();
  /// Throws "Not logged in." unless a login succeeded.
  void requireLogin() const;
  /// Throws "no open session" unless a session is open.
  void requireSession() const;
  /// Takes the peer's address and port (false: unknown) into the identity and the log.
  void setPeer(bool known, const std::string& address, int port);
  /// Appends the connection's line to the statistics file "connects".
  void logConnect();

  /// The services of the process.
  ServerContext& context_;
  /// The count of interpreters alive with this one, taken as it was made; `greet` admits
  /// within the maximum.
  int32_t count_ = 0;
  bool greeted_ = false;
  /// The descriptor is closed exactly once, first thing in the destructor.
  ClientConnection connection_;
  /// The place of an admitted connection (none for one refused); given up before the
  /// descriptor is closed.
  std::unique_ptr<ConnectionPlaces::Place> place_;
  ConnectionIdentity identity_;
  /// The current command line, NUL-terminated. For login and changePassword it holds the
  /// line with the password masked.
  char line_[kLineSize];

  // The handler groups, in the order they are made: each gets references to those before.
  AccountCommands accounts_;
  OptionCommands options_;
  SessionCommands sessions_;
  JobCommands jobs_;

  /// Tests look at the state through it (tests/server/ServerFixture.h).
  friend class ServerInspector;
};
