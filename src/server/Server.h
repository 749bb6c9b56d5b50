// The command interpreter of one native-client connection: greeting and admission, reading
// and dispatching command lines, and the replies through which anything reaches the client.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/FileHandle.h"
#include "core/InputStream.h"
#include "server/ClientConnection.h"
#include "core/String.h"
#include "jobs/BurnClient.h"
#include "jobs/JobClient.h"
#include "media/MediumInfo.h"
#include "jobs/SessionOptions.h"
#include "jobs/Statistics.h"
#include "storage/QueueClient.h"

class Accounts;
class AnnouncedBytes;
class Config;
class Store;
class ServerContext;
class Session;

/// One connection's interpreter. Created by the connection thread on the accepted
/// descriptor (always as its subclass `DVDplusRW`); its construction greets the client and
/// decides admission, `run` serves commands until the connection ends, and its destruction
/// closes the descriptor. Belongs to one thread; only the two connection counters are shared.
///
/// Every command owes exactly one final reply ("OK" or "ERR"); the connection counts what is
/// owed, so a second final reply to the same command is dropped and logged.
class Server : public BurnClient {
 public:
  /// The decoded arguments of a command, without the command word.
  using Args = std::vector<String>;
  /// Size of the command line buffer; a line holds at most kLineSize - 1 bytes.
  static constexpr int kLineSize = 1024;
  /// Size of the formatting buffer of one reply; a reply text holds at most kReplySize - 1.
  static constexpr int kReplySize = ClientConnection::kReplySize;
  /// Files kept in logDir/lineStr, one per unknown command: the latest this many.
  static constexpr int kSavedLinesKept = 100;

  /// One entry of the command table (CommandTable.cpp).
  struct Command {
    /// The command word, compared without regard to case.
    const char* name;
    /// The handler, called after every check below passed.
    void (Server::*handler)(const Args& args);
    /// Fewest and most arguments; `maxArgs` kAnyCount means no upper bound.
    int minArgs;
    int maxArgs;
    /// `requireLogin`, then `requireSession`, before the handler.
    bool login;
    bool session;
    /// Bit i set: argument i goes through `checkPath`.
    unsigned pathArgs;
    /// Index of the argument that announces the number of data bytes following the line
    /// (uploads), or -1. See `dispatch`.
    int sizeArg;
    /// A wrong count is answered directly with ERR "in command <word>" instead of throwing
    /// "error in command".
    bool countErrorNamesCommand;
    /// Extra availability check made after the count; throws when the command is not
    /// available on this server (nullptr: none).
    void (*available)(const Config& config);
    /// A flag-setting command has no handler: it sets this switch of the next job's options
    /// or this switch of the connection, whatever its arguments, and answers OK with an
    /// empty text.
    bool SessionOptions::*option = nullptr;
    void (ClientConnection::*setting)() = nullptr;
  };
  static constexpr int kAnyCount = -1;

  /// Greets the client on `fd` (which this object owns from now on) and admits it or
  /// refuses it with an ERR greeting; a refused connection has `closed` set. The commands
  /// work with the services of `context`, which outlives this object.
  Server(int fd, ServerContext& context);
  /// Closes the descriptor, drops a temporary session from the store, closes a project
  /// recording, counts the connection out, logs the end and resets the options.
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Serves command lines until `closed` is set.
  void run();
  /// The same, reading `pending` first: what the client sent ahead and an earlier reader of
  /// the descriptor took in.
  void run(std::string_view pending);
  /// Reads one line of at most kLineSize - 1 bytes (the rest of a longer line is the next
  /// line), cuts it at its first NUL, CR or LF and dispatches it. A line with a byte from 1
  /// to 31 is refused and ends the connection; end of input sets `closed`. An Exception
  /// escaping the command becomes its ERR reply.
  void readCommand();

  /// Final success reply "OK <text>" (printf form). Sent only when a reply is owed and
  /// the connection is not offline; the text is cut at 8191 bytes and before its first line feed.
  void OK(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  /// Final failure reply "ERR <text>", under the same rules as `OK`.
  void ERR(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  /// One informational line "<kind> <text>" (printf form), cut like `OK`. Nothing is sent
  /// when offline, nor for kind "CDRECORD" without setShowCdrecord or "MKISOFS"
  /// without setShowMkisofs (or a protocol from 2 on).
  void reply(const char* kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  /// One informational line "<kind> <text>" of a ready text, under the conditions of
  /// `reply`; a text holding a line feed is not sent but logged as an error.
  void toClient(const char* kind, String text);

  /// Throws "file name contains /../" when any slash-separated component of `name` is
  /// exactly "..".
  static void checkPath(const String& name);
  /// Throws "Not logged in." unless a login succeeded.
  void requireLogin();
  /// Throws "no open session" unless a session is open.
  void requireSession();

  /// The wire form of an argument decoded for `protocol`: up to 3 backslash escapes (a
  /// backslash and an underscore stand for a blank), from 4 on %XX and %uXXXX escapes,
  /// codes above 127 written as UTF-8 when `useUTF8` is set, else as one byte up to 255;
  /// bad escapes, code 0 and codes that cannot be written become "_". A %uXXXX high
  /// surrogate directly followed by a %uXXXX low surrogate is the one code they stand for.
  static String decodeArgument(const String& arg, int protocol, bool useUTF8);
  /// The same for the protocol of this connection's options and the configuration's
  /// `useUTF8`.
  String decodeArgument(const String& arg) const;
  /// A name as "list" and "listProjects" send it: every well-formed UTF-8 sequence read as
  /// one code (other bytes, overlong forms and surrogates each a code of their own), codes
  /// 33 to 126 except "%" as they are, other codes as %XX or %uXXXX (upper-case hex), codes
  /// above U+FFFF as two %uXXXX of their surrogate pair. With `useUTF8` a name that is
  /// well-formed UTF-8 without NUL bytes decodes (protocol 4) to itself.
  static String encodeName(const String& name);

  /// Appends the connection's line to the statistics file "connects".
  void logConnect();
  /// Appends a writing job's lines to "sessions" and "CDinfos" (see `Statistics`).
  void logSession(const char* kind, const String& result) override;
  /// Appends the medium line of a writing job to "CDinfos".
  void logCDinfo(const String& result);

  /// Throws when the connection's writer cannot write DVD+RW or DVD+R media.
  virtual void checkDVDWriter();

  // QueueClient: how the waiting queues see this connection.
  /// `connectionNumber`.
  int queueId() const override;
  /// A HINT line with `text` (nothing once offline).
  void tellClient(const String& text) override;
  /// Waits up to `seconds` for input from the client without reading it; true when some
  /// came (or the stream ended or failed). Offline the client cannot cancel: a
  /// plain sleep, then false.
  bool waitForCancel(int seconds) override;

  // JobClient: how the writing jobs see this connection (ServerJobClient.cpp).
  void hint(const String& text) override;
  void info(const String& text) override;
  void toolLine(const char* kind, const String& text) override;
  void goOffline() override;
  bool isOffline() const override;
  String user() const override;
  String clientUser() const override;
  String peer() const override;
  time_t startTime() const override;
  String nextChildLog() override;
  int writer() const override;
  void setWriter(int number) override;
  int reader() const override;
  void setReader(int number) override;
  MediumInfo& medium() override;
  SessionOptions& sessionOptions() override;
  Session* openSession() override;
  Drives& drives() override;
  JobCounters* counters() override;
  const Config& config() const override;
  /// `run_cdrecordBlank`.
  void blankDisc(const String& type) override;

  // BurnClient: what burnSession needs besides (BurnCommands.cpp).
  void markWriteStart() override;
  /// DVD+RW writing: "not supported yet" here; the interpreter in use (`DVDplusRW`) writes.
  void writeDVD() override;
  /// Compares the written disc with the open session's tree or image (VerifyStep.cpp).
  void verify() override;

  /// Blanks the disc in the connection's writer with cdrecord (blank type "all", "fast",
  /// "session" or "help"); the DVD+RW interpreter replaces it. Throws on failure.
  virtual void run_cdrecordBlank(const String& type);

  /// The command table entry of `word` (case-insensitive), or nullptr.
  static const Command* findCommand(const String& word);
  /// The whole table (CommandTable.cpp), in the order of the names.
  static const Command commandTable[];

  /// The whole greeting of a connection refused before any interpreter is made for it (it
  /// came in past the limit of connections), as an interpreter sends it: its lines, each
  /// ending in a line feed, and the final "ERR <n> users (the maximum) are already
  /// connected" (or, with the configuration in error, that refusal).
  static std::string refusalGreeting(const Config& config);

  /// Interpreters in existence, over all threads.
  static std::atomic<int32_t> liveConnections;
  /// The number the next interpreter takes; the first connection is 1.
  static std::atomic<int32_t> connectionCounter;

  // Command handlers; `args` are decoded and have passed the checks of the command table.
  // Identification (IdentCommands.cpp).
  void cmdClient(const Args& args);
  void cmdNoop(const Args& args);
  void cmdQuit(const Args& args);
  void cmdSystem(const Args& args);
  void cmdUser(const Args& args);
  void cmdVm(const Args& args);
  // Accounts (AccountCommands.cpp). `cmdLogin` gets the clear password as args[1],
  // `cmdChangePassword` as args[0]; the logged line shows them masked.
  void cmdChangePassword(const Args& args);
  void cmdLogin(const Args& args);
  void cmdNewAccount(const Args& args);
  // Options (OptionCommands.cpp); each checks its own argument count. The commands that
  // only set a flag are rows of the command table.
  void cmdResetOptions(const Args& args);
  void cmdSetBootImage(const Args& args);
  void cmdSetCopies(const Args& args);
  void cmdSetMedium(const Args& args);
  void cmdSetProtocol(const Args& args);
  void cmdSetSpeed(const Args& args);
  void cmdSetVerify(const Args& args);
  void cmdSetVolumeID(const Args& args);
  // Sessions, uploads and projects (SessionCommands.cpp). For putFile, putFileContinue and
  // putTrack the dispatcher has already added the announced size to `bytesReceived`; the
  // data is `announcedBytes()`, whose owner (the dispatcher) reads past what is left of it
  // when the command ends, however it ends.
  void cmdCloseSession(const Args& args);
  void cmdGetSessionInfo(const Args& args);
  void cmdLinkFile(const Args& args);
  void cmdLinkTrack(const Args& args);
  void cmdList(const Args& args);
  void cmdListProjects(const Args& args);
  void cmdListSessions(const Args& args);
  void cmdLoadProject(const Args& args);
  void cmdMkdir(const Args& args);
  void cmdNewSession(const Args& args);
  void cmdOpenSession(const Args& args);
  void cmdPutFile(const Args& args);
  void cmdPutFileContinue(const Args& args);
  void cmdPutFileEnd(const Args& args);
  void cmdPutFileStart(const Args& args);
  void cmdPutTrack(const Args& args);
  void cmdRemove(const Args& args);
  void cmdSaveProject(const Args& args);
  // Writing jobs. `line` holds the whole command line. Blanking (BlankCommand.cpp).
  void cmdBlank(const Args& args);
  // Copying a CD (CopyCommand.cpp).
  void cmdBurnCopy(const Args& args);
  // Writing a session (BurnCommands.cpp).
  void cmdBurnSession(const Args& args);

 protected:
  /// Runs one cut command line from `line` through the dispatch rules.
  void dispatch();

 private:
  /// The greeting; admitted when `place` (the count of interpreters with this one, taken
  /// as it was made) is within the maximum and the configuration is sound.
  void greet(int32_t place);
  void saveLineStr();
  /// The data bytes of the upload command being run (see `dispatch`).
  AnnouncedBytes& announcedBytes();

  // Handler helpers (SessionCommands.cpp, AccountCommands.cpp, ServerStatistics.cpp).
  /// newSession and openSession: they differ only in what happens to an existing session of
  /// the name, emptied (`fresh`) or reopened.
  void openSessionNamed(const Args& args, bool fresh);
  /// Whose sessions this connection works with.
  String sessionOwner() const;
  /// The store and the accounts of the process; throw while they do not exist.
  Store& store() const;
  Accounts& accounts() const;
  /// homeDir/userName/name.
  String projectPath(const String& name) const;
  /// This connection's part of a statistics line.
  Statistics::Job statisticsJob() const;

  /// Set by `dispatch` while an upload command's handler runs.
  AnnouncedBytes* announced_ = nullptr;

  // Connection state.
  /// The services of the process.
  ServerContext& context;
  /// The socket, its input, the reply rules and the offline state; the descriptor is
  /// closed exactly once, first thing in the destructor.
  ClientConnection connection_;
  /// 1, 2, 3, ... in the order the interpreters of the process were created.
  int32_t connectionNumber = 0;
  /// Reader and writer held by this connection, -1 for none.
  int readerNumber = -1;
  int writerNumber = -1;
  /// When the interpreter was created and when the last session was opened.
  time_t connectionStart = 0;
  time_t sessionStart = 0;
  /// Start of the last write run, for the statistics.
  time_t writeStart = 0;
  /// The current command line, NUL-terminated. For login and changePassword it holds the
  /// line with the password masked.
  char line[kLineSize];
  /// Child processes started so far.
  int childCounter = 0;
  /// Sum of the sizes announced by putFile, putFileContinue and putTrack.
  int64_t bytesReceived = 0;
  /// The client's address in dotted form, or "unknown".
  String peerName{"unknown"};
  /// What "system" and "user" told.
  String clientSystem{"unknown"};
  String clientSystemVersion{"unknown"};
  String clientUserID{"unknown"};
  String clientUserName{"unknown"};
  /// The login name, or one made from the client's identification; "unknown" at start.
  String userName{"unknown"};
  /// "unknown" while not logged in.
  String passwordHash{"unknown"};
  /// The options of the next job.
  SessionOptions options;
  /// What is known of the disc in the connection's writer.
  MediumInfo mediumInfo;
  /// The open session, if any.
  std::unique_ptr<Session> session;
  /// Id of a session that lives only as long as this connection (or until another one is
  /// opened).
  std::optional<String> temporarySessionId;
  /// The project being recorded (saveProject) or read; closed by any command that is not
  /// recorded.
  FileHandle projectFile;
  /// Ends the command loop.
  bool closed = false;


  /// Tests look at the state through it (tests/server/ServerFixture.h).
  friend class ServerInspector;
};
