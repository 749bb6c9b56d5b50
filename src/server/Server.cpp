#include "server/Server.h"

#include "core/Utf8.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "core/AnnouncedBytes.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/PeerAddress.h"
#include "storage/Session.h"
#include "server/ServerContext.h"
#include "storage/Store.h"
#include "core/ProductInfo.h"

std::atomic<int32_t> Server::liveConnections{0};
std::atomic<int32_t> Server::connectionCounter{1};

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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `digits` hex digits at `s[at]`, or -1 when they are not all there.
long hexCode(const std::string& s, size_t at, int digits) {
  if (at + static_cast<size_t>(digits) > s.size()) return -1;
  long code = 0;
  for (int i = 0; i < digits; ++i) {
    int v = hexValue(s[at + static_cast<size_t>(i)]);
    if (v < 0) return -1;
    code = code * 16 + v;
  }
  return code;
}

void appendCode(std::string& out, long code, bool useUTF8) {
  if (code == 0) {
    out += '_';
  } else if (code < 128) {
    out += static_cast<char>(code);
  } else if (useUTF8) {
    if (code <= 2047) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code > 0xFFFF) {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  } else if (code <= 255) {
    out += static_cast<char>(code);
  } else {
    out += '_';
  }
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
  if (config.getActiveBoolean("audioCDSupport")) line("HINT", std::string("audioCDSupport"));
  if (config.getActiveBoolean("cdrdao")) line("HINT", std::string("cdrdao"));
  if (config.copySupport() && config.readerCount() > 0) line("HINT", std::string("copySupport"));
  line("HINT", number("defaultSpeed", config.defaultSpeed()));
  if (config.getActiveBoolean("DVDSupport")) line("HINT", std::string("DVDplusRWSupport"));
  if (config.maxCopies() > 1) line("HINT", number("maxCopies", config.maxCopies()));
  line("HINT", number("maxSpeed", config.maxSpeed()));
  if (config.MP3decoding()) line("HINT", std::string("mp3"));
  if (config.getActiveBoolean("overburnSupport")) line("HINT", std::string("overburnSupport"));
  if (config.verify()) line("HINT", std::string("verify"));

  FileHandle file(std::fopen(config.greetingFile().c_str(), "re"));
  if (!file) return;
  char text[Server::kLineSize];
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
                          config.getActiveInt("portNo"));
  }
  return formatLimitedF(ClientConnection::kReplySize,
                        "%d users (the maximum) are already connected",
                        config.maxOpenConnections());
}

}  // namespace

Server::Server(int fd, ServerContext& context)
    : context(context), connection_(fd), options(context.config().defaultSpeed()) {
  std::memset(line, 0, sizeof line);
  connectionStart = std::time(nullptr);
  theLog.log(2, emptyString + "Server::Server started " + timeStamp(connectionStart));
  // The count with this one in it decides: of interpreters made at the same moment, only
  // those that came first within the maximum are admitted.
  const int32_t place = ++liveConnections;
  connectionNumber = connectionCounter.fetch_add(1);
  connection_.setNumber(connectionNumber);

  std::string address;
  int port = 0;
  if (peerAddressOf(connection_.descriptor(), address, port)) {
    peerName = String(address);
    theLog.log(2, emptyString + "peerName <" + peerName + "> port = " + port);
  }

  int on = 1;
  if (::setsockopt(connection_.descriptor(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    theLog.log(1, emptyString + "setsockopt SO_KEEPALIVE: " + errorText(errno));
  }
  greet(place);
}

void Server::greet(int32_t place) {
  greetingLines(config(), [this](const char* kind, const std::string& text) {
    reply(kind, "%s", text.c_str());
  });
  connection_.expectFinalReply();
  if (config().configError() || place > config().maxOpenConnections()) {
    ERR("%s", refusalText(config()).c_str());
    closed = true;
  } else {
    OK("connected");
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
  connection_.close();
  logConnect();
  session.reset();
  Store* store = context.store();
  if (temporarySessionId && store != nullptr) {
    try {
      store->remove(*temporarySessionId);
    } catch (const Exception& e) {
      theLog.log(1, emptyString + "Server::~Server: " + e.message);
    }
  }
  temporarySessionId.reset();
  projectFile.reset();
  --liveConnections;
  theLog.log(2, emptyString + "Server::~Server terminated " + timeStamp(std::time(nullptr)));
  options.resetOptions(config().defaultSpeed());
}

// The command loop.

void Server::run() {
  // A connection whose client stopped reading ends after the command it stalled in.
  while (!closed && !connection_.stalled()) readCommand();
}

void Server::run(std::string_view pending) {
  connection_.input().unread(pending);
  run();
}

void Server::readCommand() {
  // Nothing of an earlier line may survive in the buffer: an unknown command saves all of it.
  std::memset(line, 0, sizeof line);
  int length = 0;
  while (length < kLineSize - 1) {
    int c = connection_.input().get();
    if (c < 0) break;
    line[length++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (length == 0) {
    theLog.log(3, "fgets(..., inStream) == NULL");
    closed = true;
    return;
  }
  int cut = 0;
  while (cut < length && line[cut] != '\0' && line[cut] != '\r' && line[cut] != '\n') ++cut;
  line[cut] = '\0';
  for (int i = 0; i < cut; ++i) {
    unsigned char byte = static_cast<unsigned char>(line[i]);
    if (byte >= 1 && byte <= 31) {
      connection_.expectFinalReply();
      ERR("command contains control-characters");
      closed = true;
      return;
    }
  }

  try {
    dispatch();
  } catch (const Exception& e) {
    ERR("%s", e.message.c_str());
    theLog.log(1, emptyString + "exception: " + e.message);
  } catch (const std::exception& e) {
    ERR("%s", e.what());
    theLog.log(1, emptyString + "msg: " + e.what());
  }
}

void Server::dispatch() {
  connection_.expectFinalReply();

  // At most five words; the rest of the line is ignored.
  std::vector<String> words;
  const char* p = line;
  while (words.size() < 5) {
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p))) ++p;
    words.emplace_back(std::string_view(start, static_cast<size_t>(p - start)));
  }
  const String command = words.empty() ? String() : words[0];
  Args args;
  for (size_t i = 1; i < words.size(); ++i) args.push_back(decodeArgument(words[i]));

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
    std::memset(line, 0, sizeof line);
    std::memcpy(line, masked.data(), masked.size());
  }

  const bool upload = (command.length() >= 7 && strncasecmp(command.c_str(), "putFile", 7) == 0) ||
                      command.equalsIgnoreCase("mkdir");
  theLog.log(upload ? 4 : 3, emptyString + "command: <" + line + ">");

  if (passwordHash == "unknown" && !config().anonymousUse() &&
      !isOneOf(command, {"client", "login", "newAccount", "setProtocol", "system", "user", "vm"})) {
    throw Exception("Anonymous use is not permitted.");
  }

  if (projectFile) {
    if (isOneOf(command, {"add", "mkdir", "mv", "rm", "type"})) {
      FILE* file = projectFile.get();
      errno = 0;
      const bool written = std::fputs(line, file) >= 0 && std::fputc('\n', file) != EOF &&
                           std::fflush(file) == 0;
      if (!written) {
        // A recording that lost a line is no recording: it ends here, and the client is told.
        const int error = errno;
        projectFile.reset();
        throw Exception(emptyString + "cannot write the project file: " + errorText(error));
      }
      OK("");
      return;
    }
    if (!command.equalsIgnoreCase("list")) projectFile.reset();
  }

  if (command.empty()) throw Exception("empty command");

  const Command* entry = findCommand(command);
  if (entry == nullptr) {
    saveLineStr();
    throw Exception("unknown command");
  }
  const int count = static_cast<int>(args.size());
  if (count < entry->minArgs || (entry->maxArgs != kAnyCount && count > entry->maxArgs)) {
    if (entry->countErrorNamesCommand) {
      ERR("in command %s", command.c_str());
      return;
    }
    throw Exception("error in command");
  }
  if (entry->available != nullptr) entry->available(config());

  // Once the size is accepted the client's data bytes follow the line whatever happens: their
  // owner reads past what the command leaves of them, a refusal by the checks below included.
  std::optional<AnnouncedBytes> data;
  if (entry->sizeArg >= 0) {
    const int64_t announced = AnnouncedBytes::parseCount(args[static_cast<size_t>(entry->sizeArg)]);
    bytesReceived += announced;
    data.emplace(connection_.input(), announced);
  }
  if (entry->login) requireLogin();
  if (entry->session) requireSession();
  for (int i = 0; i < count; ++i) {
    if ((entry->pathArgs & (1u << i)) != 0) checkPath(args[static_cast<size_t>(i)]);
  }
  struct Announced {
    AnnouncedBytes*& current;
    ~Announced() { current = nullptr; }
  } scope{announced_};
  announced_ = data ? &*data : nullptr;
  if (entry->handler == nullptr) {
    if (entry->option != nullptr) options.*entry->option = true;
    if (entry->setting != nullptr) (connection_.*entry->setting)();
    OK("%s", "");
    return;
  }
  (this->*entry->handler)(args);
}

namespace {

// The files saved in one lineStr directory, oldest first. Files found there at the first
// save (from an earlier run) come first, by modification time.
struct SavedLines {
  std::mutex lock;
  std::string dir;
  std::deque<std::string> files;

  void scan(const std::string& directory) {
    dir = directory;
    files.clear();
    std::vector<std::pair<struct timespec, std::string>> found;
    if (DIR* d = ::opendir(directory.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        if (std::strncmp(e->d_name, "pid", 3) != 0) continue;
        std::string path = directory + "/" + e->d_name;
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          found.emplace_back(st.st_mtim, std::move(path));
        }
      }
      ::closedir(d);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
      if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
      return a.second < b.second;
    });
    for (auto& entry : found) files.push_back(std::move(entry.second));
  }
};

SavedLines savedLines;

}  // namespace

void Server::saveLineStr() {
  static std::atomic<int> saved{0};
  const std::string dir = config().logDir() + "/lineStr";
  char path[2048];
  std::snprintf(path, sizeof path, "%s/pid%04d.%03d", dir.c_str(), currentThreadId(),
                saved.fetch_add(1));
  makeDirs(path);
  // Kept for the administrator, but bounded: a client sending unknown lines without end
  // must not fill the log directory. Private, as the lines may hold anything a client sent.
  std::lock_guard<std::mutex> hold(savedLines.lock);
  if (savedLines.dir != dir) savedLines.scan(dir);
  int out = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    theLog.log(3, "saveLineStr(): cannot save lineStr");
    return;
  }
  ssize_t n = ::write(out, line, sizeof line);
  if (n != static_cast<ssize_t>(sizeof line)) theLog.log(3, "saveLineStr(): n != sizeof lineStr");
  ::close(out);
  savedLines.files.emplace_back(path);
  while (savedLines.files.size() > static_cast<size_t>(kSavedLinesKept)) {
    ::unlink(savedLines.files.front().c_str());
    savedLines.files.pop_front();
  }
}

// Replies.

void Server::OK(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  connection_.finalReply("OK", fmt, args);
  va_end(args);
}

void Server::ERR(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  connection_.finalReply("ERR", fmt, args);
  va_end(args);
}

void Server::reply(const char* kind, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  connection_.line(kind, fmt, args);
  va_end(args);
}

void Server::toClient(const char* kind, String text) { connection_.toClient(kind, text); }

// Checks.

void Server::checkPath(const String& name) {
  const std::string& s = name.str();
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    size_t end = slash == std::string::npos ? s.size() : slash;
    if (end - start == 2 && s.compare(start, 2, "..") == 0) {
      throw Exception("file name contains /../");
    }
    if (slash == std::string::npos) return;
    start = slash + 1;
  }
}

void Server::requireLogin() {
  if (passwordHash == "unknown") throw Exception("Not logged in.");
}

void Server::requireSession() {
  if (!session) throw Exception("no open session");
}

void Server::checkDVDWriter() { throw Exception("not supported"); }

// Encodings.

String Server::decodeArgument(const String& arg, int protocol, bool useUTF8) {
  const std::string& s = arg.str();
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  if (protocol <= 3) {
    while (i < s.size()) {
      if (s[i] != '\\') {
        out += s[i++];
      } else if (i + 1 < s.size()) {
        out += s[i + 1] == '_' ? ' ' : s[i + 1];
        i += 2;
      } else {
        ++i;
      }
    }
    return String(out);
  }
  while (i < s.size()) {
    if (s[i] != '%') {
      out += s[i++];
      continue;
    }
    long code;
    if (i + 1 < s.size() && s[i + 1] == 'u') {
      code = hexCode(s, i + 2, 4);
      // A bad escape swallows the character after "%u" with it.
      i += code < 0 ? 3 : 6;
      // A high surrogate followed by an escaped low one is one code beyond U+FFFF, the form
      // in which listings send such names.
      if (code >= 0xD800 && code <= 0xDBFF && s.compare(i, 2, "%u") == 0) {
        long low = hexCode(s, i + 2, 4);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
      }
    } else {
      code = hexCode(s, i + 1, 2);
      i += code < 0 ? 2 : 3;
    }
    if (code < 0) {
      out += '_';
    } else {
      appendCode(out, code, useUTF8);
    }
  }
  return String(out);
}

String Server::decodeArgument(const String& arg) const {
  return decodeArgument(arg, options.protocol, config().getActiveBoolean("useUTF8"));
}

namespace {

// The length of the well-formed UTF-8 sequence at `s[i]` (2 to 4 bytes), or 0 for a byte
// that stands alone: ASCII, a stray continuation byte, a cut-off sequence, an overlong form,
// a surrogate or a code above U+10FFFF.
size_t utf8SequenceAt(const std::string& s, size_t i) {
  uint32_t code = 0;
  return utf8Sequence(std::string_view(s).substr(i), code);
}

void appendEscape(std::string& out, const char* format, unsigned code) {
  char escape[16];
  std::snprintf(escape, sizeof escape, format, code);
  out += escape;
}

}  // namespace

String Server::encodeName(const String& name) {
  const std::string& s = name.str();
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t length = utf8SequenceAt(s, i);
    unsigned code = static_cast<unsigned char>(s[i]);
    if (length > 0) {
      static const unsigned kLeadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
      code &= kLeadBits[length];
      for (size_t k = 1; k < length; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      }
    }
    i += length > 0 ? length : 1;
    if (code >= 33 && code <= 126 && code != '%') {
      out += static_cast<char>(code);
    } else if (code <= 255) {
      appendEscape(out, "%%%02X", code);
    } else if (code <= 0xFFFF) {
      appendEscape(out, "%%u%04X", code);
    } else {
      // Four hex digits hold no more: a code beyond them goes as its UTF-16 surrogate
      // pair, which the argument decoder joins again.
      appendEscape(out, "%%u%04X", 0xD800 + ((code - 0x10000) >> 10));
      appendEscape(out, "%%u%04X", 0xDC00 + ((code - 0x10000) & 0x3FF));
    }
  }
  return String(out);
}

// QueueClient.

int Server::queueId() const { return connectionNumber; }

void Server::tellClient(const String& text) { toClient("HINT", text); }

bool Server::waitForCancel(int seconds) { return connection_.waitForInput(seconds); }


AnnouncedBytes& Server::announcedBytes() {
  if (announced_ == nullptr) throw Exception("internal error: no announced data");
  return *announced_;
}
