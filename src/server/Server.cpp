#include "server/Server.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "core/AnnouncedBytes.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/PeerAddress.h"
#include "core/ProductInfo.h"
#include "jobs/Statistics.h"
#include "server/Command.h"
#include "server/ServerContext.h"
#include "server/WireFormat.h"
#include "storage/PauseClient.h"

namespace {

// "YYYYMMDD HH:MM:SS" in local time.
String timeStamp(time_t t) {
  tm local;
  localtime_r(&t, &local);
  char text[64];
  std::snprintf(text, sizeof text, "%4d%02d%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return String(text);
}

String errorText(int error) {
  char buffer[256];
  return String(strerror_r(error, buffer, sizeof buffer));
}

bool isOneOf(const String& word, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (strcasecmp(word.c_str(), name) == 0) return true;
  }
  return false;
}

}  // namespace

// Greeting and admission.

namespace {

// The greeting's lines before its final reply, in order, each handed to `line` as its kind
// and its text: the server's name and version, a HINT for each thing this server offers and
// the lines of the greeting file.
template <typename Line>
void greetingLines(const Config& config, Line&& line) {
  auto number = [](const char* name, int value) {
    return std::string(name) + " " + std::to_string(value);
  };
  line("INFO", std::string(ProductInfo::serverName) + " " + ProductInfo::version);

  if (config.anonymousUse()) line("HINT", std::string("anonymousUse"));
  if (config.audioCDSupport()) line("HINT", std::string("audioCDSupport"));
  if (config.cdrdao()) line("HINT", std::string("cdrdao"));
  if (config.copySupport() && config.readerCount() > 0) line("HINT", std::string("copySupport"));
  line("HINT", number("defaultSpeed", config.defaultSpeed()));
  if (config.DVDSupport()) line("HINT", std::string("DVDplusRWSupport"));
  if (config.maxCopies() > 1) line("HINT", number("maxCopies", config.maxCopies()));
  line("HINT", number("maxSpeed", config.maxSpeed()));
  if (config.MP3decoding()) line("HINT", std::string("mp3"));
  if (config.overburnSupport()) line("HINT", std::string("overburnSupport"));
  if (config.verify()) line("HINT", std::string("verify"));

  FileHandle file(std::fopen(config.greetingFile().c_str(), "re"));
  if (!file) return;
  char text[ClientConnection::kLineSize];
  while (std::fgets(text, sizeof text, file.get()) != nullptr) {
    // Only complete lines are sent: a last line without its line feed is left out.
    char* end = std::strchr(text, '\n');
    if (end == nullptr) continue;
    *end = '\0';
    line("INFO", std::string(text));
  }
}

// The text of a refused greeting's final ERR: the configuration in error, or the
// connections at their maximum.
std::string refusalText(const Config& config) {
  if (config.configError()) {
    char host[256];
    if (::gethostname(host, sizeof host) != 0) std::strcpy(host, "localhost");
    host[sizeof host - 1] = '\0';
    return formatLimitedF(ClientConnection::kReplySize,
                          "server configuration error - see http://%s:%d/ for details", host,
                          config.portNo());
  }
  return formatLimitedF(ClientConnection::kReplySize,
                        "%d users (the maximum) are already connected",
                        config.maxOpenConnections());
}

}  // namespace

Server::Server(int fd, ServerContext& context, const std::string& peerAddress, int peerPort)
    : context_(context),
      connection_(fd, context.log(), context.sendMilliseconds()),
      accounts_(identity_, connection_, context),
      options_(connection_, context.config()),
      sessions_(identity_, connection_, context, options_),
      jobs_(identity_, connection_, context, options_, sessions_) {
  std::memset(line_, 0, sizeof line_);
  identity_.start = std::time(nullptr);
  context_.log().log(2, emptyString + "Server::Server started " + timeStamp(identity_.start));
  // The count with this one in it decides: of interpreters made at the same moment, only
  // those that came first within the maximum are admitted.
  count_ = ++context_.interpreters().live;
  connection_.setNumber(context_.interpreters().next.fetch_add(1));
  // Known only when given; the constructor on the descriptor alone finds it there instead.
  setPeer(peerPort >= 0, peerAddress, peerPort);
}

Server::Server(int fd, ServerContext& context) : Server(fd, context, std::string(), -1) {
  std::string address;
  int port = 0;
  const bool known = peerAddressOf(connection_.descriptor(), address, port);
  setPeer(known, address, port);

  int on = 1;
  if (::setsockopt(connection_.descriptor(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    context_.log().log(1, emptyString + "setsockopt SO_KEEPALIVE: " + errorText(errno));
  }
}

void Server::setPeer(bool known, const std::string& address, int port) {
  if (!known) return;
  identity_.peerName = String(address);
  context_.log().log(2, emptyString + "peerName <" + identity_.peerName + "> port = " + port);
}

void Server::greet() {
  greeted_ = true;
  const Config& config = context_.config();
  ClientConnection& c = connection_;
  greetingLines(config, [&c](const char* kind, const std::string& text) {
    c.reply(kind, "%s", text.c_str());
  });
  c.expectFinalReply();
  // Past the maximum a client still comes in when another address holds more places than
  // its own and one of them waits idle for its next command: that one gives its place up.
  const std::string address = identity_.peerName.str();
  if (config.configError() ||
      (count_ > config.maxOpenConnections() && !context_.interpreters().places.makeRoom(address))) {
    c.ERR("%s", refusalText(config).c_str());
    c.finish();
  } else {
    place_ = context_.interpreters().places.enter(address, c.descriptor());
    c.OK("connected");
  }
}

std::string Server::refusalGreeting(const Config& config) {
  std::string text;
  greetingLines(config, [&text](const char* kind, const std::string& line) {
    text += ClientConnection::wireLine(kind, line);
  });
  return text + ClientConnection::wireLine("ERR", refusalText(config));
}

Server::~Server() {
  place_.reset();
  connection_.close();
  logConnect();
  // The session's place and the connection's are free before the temporary session is
  // deleted, which may pause while a disc is written.
  sessions_.closeSession();
  --context_.interpreters().live;
  sessions_.endConnection();
  context_.log().log(2, emptyString + "Server::~Server terminated " + timeStamp(std::time(nullptr)));
}

// The command loop.

void Server::run() {
  // Admission is decided by the greeting: no command is served before it.
  if (!greeted_) throw Exception("internal error: connection not greeted");
  // The store's pauses for a disc being written, on this thread, are this client's.
  PauseClient::Serving serving(connection_);
  // A connection whose client stopped reading ends after the command it stalled in.
  while (!connection_.finished() && !connection_.stalled()) readCommand();
}

void Server::run(std::string_view pending) {
  connection_.input().unread(pending);
  run();
}

namespace {

// Waits until `fd` is readable (or has ended or failed) or `deadline` has passed; false when
// the deadline passed first.
bool readableBefore(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (rc < 0 && errno == EINTR) continue;
    return rc != 0;
  }
}

}  // namespace

void Server::readCommand() {
  // Nothing of an earlier line may survive in the buffer: an unknown command saves all of it.
  std::memset(line_, 0, sizeof line_);
  const int idleSeconds = context_.config().idleTimeout();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(idleSeconds);
  if (place_) place_->idle();
  bool idle = false;
  int length = 0;
  while (length < kLineSize - 1) {
    if (idleSeconds > 0 && connection_.input().buffered() == 0 &&
        !readableBefore(connection_.descriptor(), deadline)) {
      idle = true;
      break;
    }
    int c = connection_.input().get();
    if (c < 0) break;
    line_[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (place_ && !place_->busy()) {
    context_.log().log(2, emptyString + "connection " + connection_.number() +
                              ": place taken back for a client of another address");
    connection_.expectFinalReply();
    connection_.ERR(
        "closed for a client of another address: this address held %d of the %d places",
        place_->held(), context_.config().maxOpenConnections());
    connection_.finish();
    return;
  }
  if (idle) {
    context_.log().log(2, emptyString + "connection " + connection_.number() + ": idle for " +
                              idleSeconds + " seconds: closed");
    connection_.expectFinalReply();
    connection_.ERR("idle for %d seconds", idleSeconds);
    connection_.finish();
    return;
  }
  if (length == 0) {
    context_.log().log(3, "fgets(..., inStream) == NULL");
    connection_.finish();
    return;
  }
  int cut = 0;
  while (cut < length && line_[cut] != '\0' && line_[cut] != '\r' && line_[cut] != '\n') ++cut;
  line_[cut] = '\0';
  for (int i = 0; i < cut; ++i) {
    unsigned char byte = static_cast<unsigned char>(line_[i]);
    if (byte >= 1 && byte <= 31) {
      connection_.expectFinalReply();
      connection_.ERR("command contains control-characters");
      connection_.finish();
      return;
    }
  }

  try {
    dispatch();
  } catch (const Exception& e) {
    connection_.ERR("%s", e.message.c_str());
    context_.log().log(1, emptyString + "exception: " + e.message);
  } catch (const std::exception& e) {
    connection_.ERR("%s", e.what());
    context_.log().log(1, emptyString + "msg: " + e.what());
  }
}

void Server::dispatch() {
  connection_.expectFinalReply();
  const Config& config = context_.config();

  // At most five words; the rest of the line is ignored.
  std::vector<String> words;
  const char* p = line_;
  while (words.size() < 5) {
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) ++p;
    words.emplace_back(std::string_view(start, static_cast<size_t>(p - start)));
  }
  const String command = words.empty() ? String() : words[0];
  const bool useUTF8 = config.useUTF8();
  CommandArgs args;
  for (size_t i = 1; i < words.size(); ++i) {
    args.push_back(WireFormat::decodeArgument(words[i], connection_.protocol(), useUTF8));
  }

  // The handler gets the password; the line that is logged (and kept) shows it masked.
  int secret = -1;
  if (command.equalsIgnoreCase("login")) secret = 1;
  if (command.equalsIgnoreCase("changePassword")) secret = 0;
  if (secret >= 0 && secret < static_cast<int>(args.size())) {
    std::string masked = command.str();
    for (size_t i = 0; i < args.size(); ++i) {
      masked += ' ';
      masked += static_cast<int>(i) == secret ? std::string("*****") : words[i + 1].str();
    }
    if (masked.size() > static_cast<size_t>(kLineSize - 1)) masked.resize(kLineSize - 1);
    std::memset(line_, 0, sizeof line_);
    std::memcpy(line_, masked.data(), masked.size());
  }

  const bool upload = (command.length() >= 7 && strncasecmp(command.c_str(), "putFile", 7) == 0) ||
                      command.equalsIgnoreCase("mkdir");
  context_.log().log(upload ? 4 : 3, emptyString + "command: <" + line_ + ">");

  if (!identity_.loggedIn() && !config.anonymousUse() &&
      !isOneOf(command, {"client", "login", "newAccount", "setProtocol", "system", "user", "vm"})) {
    throw Exception("Anonymous use is not permitted.");
  }

  // A project being recorded takes the lines it records, and any other command but "list"
  // ends the recording.
  if (sessions_.recording()) {
    if (isOneOf(command, {"add", "mkdir", "mv", "rm", "type"})) {
      sessions_.record(line_);
      connection_.OK("");
      return;
    }
    if (!command.equalsIgnoreCase("list")) sessions_.stopRecording();
  }

  if (command.empty()) throw Exception("empty command");

  const Command* entry = Command::find(command);
  if (entry == nullptr) {
    saveLineStr();
    throw Exception("unknown command");
  }
  const int count = static_cast<int>(args.size());
  if (count < entry->minArgs || (entry->maxArgs != Command::kAnyCount && count > entry->maxArgs)) {
    if (entry->countErrorNamesCommand) {
      connection_.ERR("in command %s", command.c_str());
      return;
    }
    throw Exception("error in command");
  }
  if (entry->available != nullptr) entry->available(config);

  // Once the size is accepted the client's data bytes follow the line whatever happens: their
  // owner reads past what the command leaves of them, a refusal by the checks below included.
  std::optional<AnnouncedBytes> data;
  if (entry->sizeArg >= 0) {
    const int64_t announced = AnnouncedBytes::parseCount(args[static_cast<size_t>(entry->sizeArg)]);
    sessions_.countReceived(announced);
    data.emplace(connection_.input(), announced);
  }
  if (entry->login) requireLogin();
  if (entry->session) requireSession();
  for (int i = 0; i < count; ++i) {
    if ((entry->pathArgs & (1u << i)) != 0) WireFormat::checkPath(args[static_cast<size_t>(i)]);
  }
  if (entry->handler == nullptr) {
    if (entry->option != nullptr) options_.options().*entry->option = true;
    if (entry->setting != nullptr) (connection_.*entry->setting)();
    connection_.OK("%s", "");
    return;
  }
  HandlerGroups groups{accounts_, options_, sessions_, jobs_};
  entry->handler(groups, CommandRequest{args, line_, data ? &*data : nullptr});
}

void Server::saveLineStr() {
  context_.interpreters().savedLines.save(context_.config().logDir() + "/lineStr", line_,
                                          sizeof line_, kSavedLinesKept, context_.log());
}

// Checks.

void Server::requireLogin() const {
  if (!identity_.loggedIn()) throw Exception("Not logged in.");
}

void Server::requireSession() const {
  if (sessions_.openSession() == nullptr) throw Exception("no open session");
}

// The connection's line in the statistics.

void Server::logConnect() {
  if (Statistics* statistics = context_.statistics()) {
    statistics->logConnect(identity_.start, identity_.userName, sessions_.bytesReceived());
  }
}
