// A command interpreter on one end of a socket pair, the test being the client, and a
// configuration written afresh for every test.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/Config.h"
#include "server/Server.h"
#include "server/ServerContext.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

/// The interpreter's state as the tests look at it and arrange it.
class ServerInspector {
 public:
  explicit ServerInspector(Server& server) : server_(server) {}
  // The connection.
  ClientConnection& connection() { return server_.connection_; }
  bool& showMkisofs() { return server_.connection_.showMkisofs_; }
  bool& showCdrecord() { return server_.connection_.showCdrecord_; }
  int32_t& openCommands() { return server_.connection_.openCommands_; }
  int32_t& protocol() { return server_.connection_.protocol_; }
  bool& quiet() { return server_.connection_.quiet_; }
  bool& closed() { return server_.connection_.finished_; }
  int32_t& connectionNumber() { return server_.connection_.number_; }
  // Who the client is.
  String& passwordHash() { return server_.identity_.passwordHash; }
  String& userName() { return server_.identity_.userName; }
  String& peerName() { return server_.identity_.peerName; }
  String& clientUserID() { return server_.identity_.clientUserID; }
  String& clientSystem() { return server_.identity_.clientSystem; }
  String& clientSystemVersion() { return server_.identity_.clientSystemVersion; }
  // The handler groups.
  SessionOptions& options() { return server_.options_.options(); }
  FileHandle& projectFile() { return server_.sessions_.projectFile_; }
  std::unique_ptr<Session>& session() { return server_.sessions_.session_; }
  std::optional<String>& temporarySessionId() { return server_.sessions_.temporarySessionId_; }
  int64_t& bytesReceived() { return server_.sessions_.bytesReceived_; }
  /// The connection as the writing jobs see it.
  JobReporter& jobReporter() { return server_.jobs_.reporter_; }

 private:
  Server& server_;
};

inline ServerInspector inspect(Server& server) { return ServerInspector(server); }

namespace servertest {

/// The lines of `text`; a last piece without a line feed counts as a line too.
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// One connection: `server` is made and greets at once; the test talks on `client`. The
/// interpreter works with the services of `shared`, or with `config` and `log` alone
/// (`ownContext`).
class Connection {
 public:
  Connection(Config& config, Log& log) : ownContext(config, log) { open(ownContext); }
  explicit Connection(ServerContext& shared) : ownContext(shared.config(), shared.log()) {
    open(shared);
  }
  ~Connection() {
    server.reset();
    if (client >= 0) ::close(client);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void open(ServerContext& context) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair failed";
      return;
    }
    client = fds[1];
    server = std::make_unique<Server>(fds[0], context);
    server->greet();
  }

  /// What the server sent and the test has not read yet, without waiting.
  std::string received() {
    std::string text;
    char buffer[4096];
    while (true) {
      ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }
  /// Sends `input` as the whole rest of the client's side, runs the command loop until it
  /// ends and returns what the server answered (after what was read before).
  std::string talk(const std::string& input) {
    size_t sent = 0;
    while (sent < input.size()) {
      ssize_t n = ::send(client, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
    server->run();
    return received();
  }
  /// The final reply lines ("OK ..." and "ERR ...") among `lines`.
  static std::vector<std::string> finals(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.rfind("OK", 0) == 0 || l.rfind("ERR", 0) == 0) out.push_back(l);
    }
    return out;
  }

  ServerContext ownContext;
  std::unique_ptr<Server> server;
  int client = -1;
};

/// A configuration of each test's own: the base settings below, changed by the test.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : log(4) {}

  void SetUp() override { configure({}); }

  /// The directory of the configuration file.
  std::string configDir() const { return confDir.path(); }
  /// The test's configuration.
  Config& config() { return config_; }

  /// The final replies to `input` on `connection`, sent after the greeting.
  static std::vector<std::string> answersTo(const std::string& input, Connection& connection) {
    connection.received();
    return Connection::finals(linesOf(connection.talk(input)));
  }
  /// The same on a connection of its own.
  std::vector<std::string> answersTo(const std::string& input) {
    Connection connection(config(), log);
    return answersTo(input, connection);
  }

  /// Writes and reads the configuration file; `extraLines` are appended verbatim.
  void configure(const std::map<std::string, std::string>& changes,
                 const std::string& extraLines = "",
                 const std::string& greeting = "Welcome.\n") {
    std::map<std::string, std::string> values = {
        {"anonymousUse", "true"}, {"audioCDSupport", "false"}, {"cdrdao", "false"},
        {"copySupport", "false"}, {"defaultSpeed", "4"},       {"DVDSupport", "false"},
        {"maxCopies", "1"},       {"maxOpenConnections", "10"}, {"maxSpeed", "8"},
        {"MP3decoding", "false"}, {"overburnSupport", "false"}, {"portNo", "12411"},
        {"useUTF8", "false"},     {"verify", "false"},
    };
    values["logDir"] = work.path();
    values["spoolDir"] = work / "spool";
    for (const auto& [key, value] : changes) values[key] = value;
    std::string text;
    for (const auto& [key, value] : values) text += key + "=" + value + "\n";
    writeFile(configDir() + "/config", text + extraLines);
    writeFile(configDir() + "/greeting", greeting);
    config_.initialize();
  }

  TempDir work;
  TempDir confDir;
  LogCapture log;
  Config config_{log, String(confDir / "config")};
};

}  // namespace servertest
