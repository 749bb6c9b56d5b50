// Session, upload and project commands: opening and closing sessions, uploads into the open
// session, links to exported files, the export listing, and recorded projects.
#include "server/SessionCommands.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/File.h"
#include "core/AnnouncedBytes.h"
#include "core/Exception.h"
#include "core/InputStream.h"
#include "core/Log.h"
#include "jobs/ClientConnection.h"
#include "media/AudioToWAV.h"
#include "server/ConnectionIdentity.h"
#include "server/OptionCommands.h"
#include "server/ServerContext.h"
#include "server/WireFormat.h"
#include "storage/Session.h"
#include "storage/Store.h"

namespace {

constexpr int kVolumeIDSize = 32;
constexpr int kMaxListedSessions = 100;

// A number argument: an optional "-" and digits of `base` only; anything else is
// "error in command".
int64_t parseNumber(const String& text, int base) {
  const std::string& s = text.str();
  size_t i = s.empty() || s[0] != '-' ? 0 : 1;
  if (i == s.size() || s.size() > 18) throw Exception("error in command");
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    int digit = s[i] - '0';
    if (digit < 0 || digit >= base) throw Exception("error in command");
    value = value * base + digit;
  }
  return s[0] == '-' ? -value : value;
}

String connectionName(int32_t number) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d", number);
  return String(text);
}

// Only these are ever opened or handed on: a FIFO or a device would block whoever opens it.
bool isFileOrDirectory(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

// The file `relative` names below the export directory `root`, resolved, when it exists, is
// a regular file or a directory, and lies inside `root` once every link is followed: a link
// in the export directory that leads elsewhere counts as no file at all.
std::optional<String> exportedFile(const String& root, const String& relative) {
  std::optional<std::string> realRoot = File(root).realPath();
  std::optional<std::string> real = File(root + "/" + relative).realPath();
  if (!realRoot || !real || !File::isWithin(*real, *realRoot)) return std::nullopt;
  struct stat st;
  if (!isFileOrDirectory(*real, st)) return std::nullopt;
  return String(*real);
}

// A user name that stands for one directory below homeDir: no "/" and not "." or "..".
bool isPlainName(const String& name) {
  return name.indexOf('/') < 0 && !name.equals(".") && !name.equals("..") && !name.empty();
}

bool endsWithEither(const String& name, const char* lower, const char* upper) {
  return name.endsWith(lower) || name.endsWith(upper);
}

// " MP3 <seconds>", " OGG <seconds>", " WAV <seconds>" for an audio file by its name, or
// nothing for other names and for a header that cannot be read.
std::string audioSuffix(const String& name, const String& path) {
  try {
    int64_t seconds;
    const char* kind;
    if (endsWithEither(name, ".mp3", ".MP3")) {
      MP3Info info;
      AudioToWAV::readMP3Header(info, path.c_str());
      seconds = info.playingTime();
      kind = "MP3";
    } else if (endsWithEither(name, ".ogg", ".OGG")) {
      OggInfo info;
      AudioToWAV::readOggHeader(info, path.c_str());
      seconds = info.playingTime();
      kind = "OGG";
    } else if (endsWithEither(name, ".wav", ".WAV")) {
      WAVInfo info;
      AudioToWAV::readWAVHeader(info, path.c_str());
      seconds = info.playingTime();
      kind = "WAV";
    } else {
      return "";
    }
    return std::string(" ") + kind + " " + std::to_string(seconds);
  } catch (const Exception&) {
    return "";
  }
}

}  // namespace

Store& SessionCommands::store() const {
  Store* store = context_.store();
  if (store == nullptr) throw Exception("not supported");
  return *store;
}

// Whose sessions a connection works with: the account once logged in, else ":" and the
// name the client made of its "system" and "user" (cut, as it is the client's own text).
// Account names hold no ":", so an anonymous client never reaches an account's sessions.
String SessionCommands::sessionOwner() const {
  if (identity_.loggedIn()) return identity_.userName;
  constexpr int kAnonymousNameLength = 63;
  String name = identity_.userName;
  if (name.length() > kAnonymousNameLength) name = name.substring(0, kAnonymousNameLength);
  return emptyString + ":" + name;
}

// Opening and closing.

void SessionCommands::openSessionNamed(const CommandArgs& args, bool fresh) {
  const bool named = !args.empty();
  const bool loggedIn = identity_.loggedIn();
  String name = named && loggedIn ? args[0] : connectionName(connection_.number());
  // Refused before the open session is closed: a bad name leaves the client where it was.
  Session::checkName(name);
  String owner = sessionOwner();
  // Temporary: anonymous, unnamed, or the connection's temporary session opened again by
  // its name; marked so in the spool, it goes at the next start when the connection's end
  // never came.
  const bool temporary =
      !loggedIn || !named ||
      (temporarySessionId_ && temporarySessionId_->equals(Store::makeSessionId(owner, name)));
  session_.reset();
  session_ = store().createSession(connection_, owner, name, fresh, temporary);
  const String& id = session_->id();
  if (temporarySessionId_ && !temporarySessionId_->equals(id)) {
    try {
      store().remove(*temporarySessionId_);
    } catch (const Exception& e) {
      // The record names the command as the interpreter's, "Server::openSession".
      context_.log().log(1, emptyString + "Server::openSession: " + e.message);
    }
    temporarySessionId_.reset();
  }
  if (!loggedIn || !named) temporarySessionId_ = id;
  if (!fresh) {
    connection_.reply("HINT", "files %d", session_->files());
    connection_.reply("HINT", "tracks %d", session_->tracks());
  }
  options_.reset();
  String volume = name;
  if (!named) {
    time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%4d%02d%02d_%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min);
    volume = String(text);
  }
  if (volume.length() > kVolumeIDSize) volume = volume.substring(0, kVolumeIDSize);
  options_.options().volumeID = volume;
  connection_.OK("%s", "");
}

SessionCommands::SessionCommands(const ConnectionIdentity& identity, ClientConnection& connection,
                                 ServerContext& context, OptionCommands& options)
    : identity_(identity), connection_(connection), context_(context), options_(options) {}

SessionCommands::~SessionCommands() = default;

void SessionCommands::closeSession() { session_.reset(); }

void SessionCommands::endConnection() {
  session_.reset();
  Store* store = context_.store();
  if (temporarySessionId_ && store != nullptr) {
    try {
      store->remove(*temporarySessionId_);
    } catch (const Exception& e) {
      // The connection's end: logged as the interpreter's destructor, whose step this is.
      context_.log().log(1, emptyString + "Server::~Server: " + e.message);
    }
  }
  temporarySessionId_.reset();
  projectFile_.reset();
}

void SessionCommands::cmdNewSession(const CommandArgs& args) { openSessionNamed(args, true); }

void SessionCommands::cmdOpenSession(const CommandArgs& args) { openSessionNamed(args, false); }

void SessionCommands::cmdCloseSession(const CommandArgs&) {
  session_.reset();
  connection_.OK("%s", "");
}

// An anonymous client's "system" and "user" are its own text, which any other client can
// give as well: it is shown the one session that is its own, the one named by its
// connection, and no other of the name it made.

void SessionCommands::cmdListSessions(const CommandArgs&) {
  std::vector<String> names;
  const String owner = sessionOwner();
  if (identity_.loggedIn()) {
    store().listSessions(owner, names, kMaxListedSessions);
  } else {
    String own = connectionName(connection_.number());
    if (store().getSessionDir(Store::makeSessionId(owner, own)).exists()) {
      names.push_back(own);
    }
  }
  for (const String& name : names) connection_.reply("HINT", "%s", name.c_str());
  connection_.OK("%s", "");
}

void SessionCommands::cmdGetSessionInfo(const CommandArgs& args) {
  int files = 0;
  int tracks = 0;
  int size = 0;
  // Another anonymous connection's session is answered as one that does not exist.
  if (identity_.loggedIn() || args[0].equals(connectionName(connection_.number()))) {
    store().getSessionInfo(sessionOwner(), args[0], files, tracks, size);
  }
  connection_.reply("HINT", "files %d", files);
  connection_.reply("HINT", "tracks %d", tracks);
  // After the two lines every client knows: the room the data takes (counted in whole KB)
  // and, for a session that exists, when it last changed: its directory gets an entry or
  // loses one, and its info file is written whenever it is closed.
  connection_.reply("HINT", "size %lld", static_cast<long long>(size) * 1024);
  if (identity_.loggedIn() || args[0].equals(connectionName(connection_.number()))) {
    const File dir = store().getSessionDir(Store::makeSessionId(sessionOwner(), args[0]));
    struct stat st;
    time_t changed = 0;
    if (::stat(dir.getPath().c_str(), &st) == 0) changed = st.st_mtime;
    if (::stat((dir.getPath() + "/" + Store::kInfoName).c_str(), &st) == 0) {
      changed = std::max(changed, st.st_mtime);
    }
    if (changed > 0) {
      struct tm utc;
      gmtime_r(&changed, &utc);
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
      connection_.reply("HINT", "date %s", text);
    }
  }
  connection_.OK("%s", "");
}

// Deletes one of the account's saved sessions. An anonymous client has only the session of
// its connection, which goes when the connection ends; the session open on this
// connection is closed first, one open on another connection is refused by the store.
void SessionCommands::cmdDeleteSession(const CommandArgs& args) {
  const String& name = args[0];
  Session::checkName(name);
  const String id = Store::makeSessionId(sessionOwner(), name);
  if (!Session::hasInfo(store().getSessionDir(id))) {
    throw Exception(emptyString + "no session " + WireFormat::encodeName(name));
  }
  if (session_ && session_->id().equals(id)) session_.reset();
  store().remove(id);
  if (temporarySessionId_ && temporarySessionId_->equals(id)) temporarySessionId_.reset();
  connection_.OK("session deleted");
}

// Uploads. The data bytes follow the command line whatever the command does with them; the
// dispatcher's AnnouncedBytes reads past whatever a refusal or a failure leaves of them.

void SessionCommands::cmdPutFile(const CommandRequest& request) {
  const CommandArgs& args = request.args;
  const int mode = static_cast<int>(parseNumber(args[2], 8));
  const time_t mtime = static_cast<time_t>(parseNumber(args[3], 10));
  session_->putFile(args[0], request.data(), mode, mtime);
  connection_.OK("file stored");
}

void SessionCommands::cmdPutFileStart(const CommandArgs& args) {
  session_->putFileStart(args[0]);
  connection_.OK("file created");
}

void SessionCommands::cmdPutFileContinue(const CommandRequest& request) {
  session_->putFileContinue(request.data());
  connection_.OK("file continued");
}

void SessionCommands::cmdPutFileEnd(const CommandArgs& args) {
  int mode = static_cast<int>(parseNumber(args[0], 8));
  time_t mtime = static_cast<time_t>(parseNumber(args[1], 10));
  session_->putFileEnd(mode, mtime);
  connection_.OK("file closed");
}

void SessionCommands::cmdPutTrack(const CommandRequest& request) {
  const String& type = request.args[0];
  const bool audio =
      type.equalsIgnoreCase("wav") || type.equalsIgnoreCase("mp3") || type.equalsIgnoreCase("ogg");
  if (audio && !context_.config().audioCDSupport()) {
    throw Exception("no audio CD support");
  }
  if (!type.equals("continue")) session_->newTrackFile(type);
  session_->storeTrackData(request.data());
  connection_.OK("file stored");
}

void SessionCommands::cmdMkdir(const CommandArgs& args) {
  int mode = static_cast<int>(parseNumber(args[1], 8));
  time_t mtime = static_cast<time_t>(parseNumber(args[2], 10));
  session_->mkdir(args[0], mode, mtime);
  connection_.OK("directory created");
}

void SessionCommands::cmdRemove(const CommandArgs& args) {
  session_->remove(args[0]);
  connection_.OK("file removed");
}

// Files of the export directory.

void SessionCommands::cmdLinkFile(const CommandArgs& args) {
  const String& path = args[0];
  std::optional<String> source = exportedFile(context_.config().exportDir(), path);
  if (!source) source = exportedFile(context_.config().defaultExportDir(), path);
  if (!source) throw Exception(emptyString + "File " + path + " does not exist on the server");
  session_->linkFile(*source, args[1]);
  connection_.OK("file linked");
}

void SessionCommands::cmdLinkTrack(const CommandArgs& args) {
  const String& path = args[0];
  std::optional<String> source = exportedFile(context_.config().exportDir(), path);
  if (!source) throw Exception(emptyString + "Track " + path + " does not exist on the server");
  session_->linkTrack(*source, args[1]);
  connection_.OK("track linked");
}

void SessionCommands::cmdList(const CommandArgs& args) {
  const String root = context_.config().exportDir();
  std::optional<String> dirPath = exportedFile(root, args[0]);
  std::optional<std::string> realRoot = File(root).realPath();
  DIR* dir = dirPath ? ::opendir(dirPath->c_str()) : nullptr;
  if (dir == nullptr) throw Exception("not a directory");
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    String name(e->d_name);
    String path = *dirPath + "/" + name;
    // An entry that leads out of the export directory is shown as one that cannot be
    // examined: its kind, size and header stay unread.
    std::optional<std::string> real = File(path).realPath();
    const bool inside = real && realRoot && File::isWithin(*real, *realRoot);
    // A FIFO or a device is listed as a file of size 0 and never opened.
    struct stat st;
    const bool known = inside && isFileOrDirectory(path.str(), st);
    const bool directory = known && S_ISDIR(st.st_mode);
    const long long size = known ? static_cast<long long>(st.st_size) : 0;
    std::string suffix = known && !directory ? audioSuffix(name, path) : "";
    connection_.reply("HINT", "%s %lld %s%s", directory ? "d" : "f", size,
                      WireFormat::encodeName(name).c_str(), suffix.c_str());
  }
  connection_.OK("list done");
}

// Projects: recorded command lines in homeDir/userName/name.

void SessionCommands::record(const char* line) {
  FILE* file = projectFile_.get();
  errno = 0;
  const bool written =
      std::fputs(line, file) >= 0 && std::fputc('\n', file) != EOF && std::fflush(file) == 0;
  if (!written) {
    // A recording that lost a line is no recording: it ends here, and the client is told.
    const int error = errno;
    projectFile_.reset();
    throw Exception::withReason(error, "cannot write the project file");
  }
}

String SessionCommands::projectPath(const String& name) const {
  return emptyString + context_.config().homeDir() + "/" + identity_.userName + "/" + name;
}

void SessionCommands::cmdSaveProject(const CommandArgs& args) {
  projectFile_.reset();
  String path = projectPath(args[0]);
  if (!isPlainName(identity_.userName)) throw Exception(emptyString + "Cannot open " + path);
  makeDirs(path.c_str());
  projectFile_.reset(std::fopen(path.c_str(), "we"));
  if (!projectFile_) throw Exception(emptyString + "Cannot open " + path);
  context_.log().info("project %s started", path.c_str());
  connection_.OK("%s", "");
}

void SessionCommands::cmdLoadProject(const CommandArgs& args) {
  projectFile_.reset();
  String path = projectPath(args[0]);
  std::unique_ptr<FILE, FileCloser> file(
      isPlainName(identity_.userName) ? std::fopen(path.c_str(), "re") : nullptr);
  if (!file) throw Exception(emptyString + "Cannot open " + path);
  char text[ClientConnection::kLineSize];
  while (std::fgets(text, sizeof text, file.get()) != nullptr) {
    text[std::strcspn(text, "\n")] = '\0';
    connection_.reply("HINT", "%s", text);
  }
  file.reset();
  connection_.OK("%s", "");
}

void SessionCommands::cmdListProjects(const CommandArgs&) {
  String path = emptyString + context_.config().homeDir() + "/" + identity_.userName;
  DIR* dir = isPlainName(identity_.userName) ? ::opendir(path.c_str()) : nullptr;
  if (dir == nullptr) throw Exception(emptyString + "Cannot open the directory " + path);
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    String name(e->d_name);
    int files = 0;
    int tracks = 0;
    int size = 0;
    store().getSessionInfo(sessionOwner(), name, files, tracks, size);
    struct stat st;
    long mtime = ::stat((path + "/" + name).c_str(), &st) == 0 ? static_cast<long>(st.st_mtime) : 0;
    connection_.reply("HINT", "%s %d %d %d %ld", WireFormat::encodeName(name).c_str(), files,
                      tracks, size, mtime);
  }
  connection_.OK("%s", "");
}
