// The handler group of sessions and files: the connection's open session, the uploads into it,
// links to exported files, the export listing, and recorded projects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/FileHandle.h"
#include "core/String.h"
#include "server/Command.h"

class ClientConnection;
class OptionCommands;
class ServerContext;
class Session;
class Store;
struct ConnectionIdentity;

/// Owns the connection's open session, the one that lives only as long as the connection, the
/// project being recorded and the count of announced upload bytes. Opening a session resets
/// the options of the next job (`OptionCommands`). Belongs to the connection's thread.
class SessionCommands {
 public:
  SessionCommands(const ConnectionIdentity& identity, ClientConnection& connection,
                  ServerContext& context, OptionCommands& options);
  ~SessionCommands();
  SessionCommands(const SessionCommands&) = delete;
  SessionCommands& operator=(const SessionCommands&) = delete;

  /// The open session, or nullptr.
  Session* openSession() const { return session_.get(); }
  /// Closes the open session; its directory stays.
  void closeSession();
  /// The connection ends: closes the open session, removes the temporary one from the
  /// store and ends a project recording.
  void endConnection();

  /// Counts the size an upload command announced (putFile, putFileContinue, putTrack), once
  /// the dispatcher has accepted it, whatever becomes of the command.
  void countReceived(int64_t bytes) { bytesReceived_ += bytes; }
  /// The sum of the sizes counted, for the statistics' connects line.
  int64_t bytesReceived() const { return bytesReceived_; }

  /// Whether a project is being recorded (saveProject).
  bool recording() const { return static_cast<bool>(projectFile_); }
  /// Appends `line` to the project being recorded. A line that cannot be written ends the
  /// recording and throws "cannot write the project file: <reason>".
  void record(const char* line);
  /// Ends the recording.
  void stopRecording() { projectFile_.reset(); }

  // Opening and closing, listing (SessionCommands.cpp).
  void cmdCloseSession(const CommandArgs& args);
  void cmdDeleteSession(const CommandArgs& args);
  void cmdGetSessionInfo(const CommandArgs& args);
  void cmdListSessions(const CommandArgs& args);
  void cmdNewSession(const CommandArgs& args);
  void cmdOpenSession(const CommandArgs& args);
  // Uploads into the open session. For putFile, putFileContinue and putTrack the data is
  // `request.data()`.
  void cmdMkdir(const CommandArgs& args);
  void cmdPutFile(const CommandRequest& request);
  void cmdPutFileContinue(const CommandRequest& request);
  void cmdPutFileEnd(const CommandArgs& args);
  void cmdPutFileStart(const CommandArgs& args);
  void cmdPutTrack(const CommandRequest& request);
  void cmdRemove(const CommandArgs& args);
  // Files of the export directory.
  void cmdLinkFile(const CommandArgs& args);
  void cmdLinkTrack(const CommandArgs& args);
  void cmdList(const CommandArgs& args);
  // Projects.
  void cmdListProjects(const CommandArgs& args);
  void cmdLoadProject(const CommandArgs& args);
  void cmdSaveProject(const CommandArgs& args);

 private:
  /// newSession and openSession: they differ only in what happens to an existing session of
  /// the name, emptied (`fresh`) or reopened.
  void openSessionNamed(const CommandArgs& args, bool fresh);
  /// Whose sessions this connection works with.
  String sessionOwner() const;
  /// The store of the process; throws while it does not exist.
  Store& store() const;
  /// homeDir/userName/name.
  String projectPath(const String& name) const;

  const ConnectionIdentity& identity_;
  ClientConnection& connection_;
  ServerContext& context_;
  OptionCommands& options_;

  /// The open session, if any.
  std::unique_ptr<Session> session_;
  /// Id of a session that lives only as long as this connection (or until another one is
  /// opened).
  std::optional<String> temporarySessionId_;
  /// The project being recorded (saveProject); ended by any command that is not recorded.
  FileHandle projectFile_;
  /// Sum of the sizes announced by putFile, putFileContinue and putTrack.
  int64_t bytesReceived_ = 0;

  /// Tests look at the state through it (tests/server/ServerFixture.h).
  friend class ServerInspector;
};
