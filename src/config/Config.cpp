/*
 * Holds the daemon's settings as immutable snapshots that are replaced whole, so readers never see
 * a half-applied change. The constructor fills a sorted table of typed items with defaults;
 * initialize, read and reload then copy the current snapshot into a draft, parse the configuration
 * file into it line by line and publish the result, even when an error was found. While a draft is
 * open, the thread that opened it reads and changes the draft, and other threads go on seeing the
 * published snapshot. reloadMutex_ serialises the writers, and snapshotMutex_ covers just the
 * exchange of the pointer. Log level, log directory and debug keys live outside the snapshots and
 * take effect as soon as their line is read.
 */
#include "config/Config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/File.h"
#include "core/FileHandle.h"
#include "core/Parse.h"

namespace {

/// A hint's HTML as one line of text for the log: the list items as " - ", tags dropped,
/// entities and runs of blanks made plain.
std::string hintAsText(const std::string& html) {
  // Works in one pass and never rescans its output. "Try one of\n<ul>\n<li>create it:<br>[x]</li>"
  // becomes "Try one of - create it: [x]": the line break turns into one blank, the list tag
  // vanishes, and the item drops that blank before adding its own " - ".
  std::string out;
  for (size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    if (c == '<') {
      const size_t end = html.find('>', i);
      // A tag that is never closed ends the text here, since nothing after it can be told from
      // markup.
      if (end == std::string::npos) break;
      if (html.compare(i, 4, "<li>") == 0) {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += " - ";
      } else if (html.compare(i, 4, "<br>") == 0 && !out.empty() && out.back() != ' ') {
        out += ' ';
      }
      // Continue from the closing bracket; the loop's own increment then steps past it.
      i = end;
      continue;
    }
    // An entity outside this table falls through and its ampersand is copied like an ordinary
    // character.
    if (c == '&') {
      static const std::pair<const char*, char> entities[] = {
          {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
      bool done = false;
      for (const auto& [name, plain] : entities) {
        const size_t n = std::strlen(name);
        if (html.compare(i, n, name) == 0) {
          out += plain;
          // One less than the entity's length, because the loop adds the last step. "&amp;lt;"
          // therefore gives "&lt;" and is not decoded a second time.
          i += n - 1;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (blank) {
      // A blank is added only after a non-blank character, which drops leading blanks and shrinks
      // a run to one.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Keeps the trailing slash so that a file name can be appended directly: "/etc/Kilnhost/config"
// gives "/etc/Kilnhost/". A bare name gives an empty string, and the names built from it are then
// relative to the working directory.
std::string directoryOf(const String& file) {
  size_t slash = file.str().rfind('/');
  return slash == std::string::npos ? std::string() : file.str().substr(0, slash + 1);
}

bool sameKey(const String& key, const char* name) { return strcasecmp(key.c_str(), name) == 0; }

// The reentrant look-ups want a caller's buffer; it grows until the entry fits.
template <typename Entry, typename Call>
bool lookUp(Call call, Entry& entry) {
  // The buffer doubles from 1024 bytes up to 1 MiB; if the entry still does not fit, the look-up
  // fails. An unknown name (rc 0 with a null result) and a system error both come back as false,
  // so callers cannot tell them apart.
  std::vector<char> buffer(1024);
  while (true) {
    Entry* result = nullptr;
    int rc = call(&entry, buffer.data(), buffer.size(), &result);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return rc == 0 && result != nullptr;
  }
}

std::optional<gid_t> groupId(const String& name) {
  // The string pointers in the entry point into lookUp's buffer, which is gone once lookUp
  // returns. Only the numeric id may be taken from it here.
  group entry;
  if (!lookUp([&](group* e, char* b, size_t n,
                  group** r) { return getgrnam_r(name.c_str(), e, b, n, r); },
              entry)) {
    return std::nullopt;
  }
  return entry.gr_gid;
}

std::optional<uid_t> userId(const String& name) {
  passwd entry;
  if (!lookUp([&](passwd* e, char* b, size_t n,
                  passwd** r) { return getpwnam_r(name.c_str(), e, b, n, r); },
              entry)) {
    return std::nullopt;
  }
  return entry.pw_uid;
}

String userName(uid_t id) {
  passwd entry;
  // One fixed buffer of 64 KiB instead of lookUp, because the name has to be copied while the
  // buffer still exists. When there is no entry, or the look-up fails, the id itself is returned
  // as decimal text.
  std::vector<char> buffer(1 << 16);
  passwd* result = nullptr;
  if (getpwuid_r(id, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr) {
    return String(entry.pw_name);
  }
  return String(std::to_string(id));
}

// The number of a plain int key: the whole text in base 10, leading blanks and a sign
// allowed, empty for 0. A number beyond 32 bits is refused rather than cut.
int32_t parseIntValue(const String& value) {
  // An empty text has to be caught first, since strtoll would consume nothing and the check below
  // would refuse it. " -5" gives -5, while "12x", "5 " and "2147483648" are refused.
  if (value.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(value.c_str(), &end, 10);
  if (end == value.c_str() || *end != '\0' || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) {
    throw Exception("invalid integer value");
  }
  return static_cast<int32_t>(n);
}

// One number of a SCSI address; advances `p` past it.
bool addressNumber(const char*& p, int& number) {
  // strtol reports overflow only through errno, so errno must be cleared first. On failure neither
  // `p` nor `number` is changed.
  errno = 0;
  char* end = nullptr;
  long n = std::strtol(p, &end, 10);
  if (end == p || errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return false;
  number = static_cast<int>(n);
  p = end;
  return true;
}

// Appends the entries of a device line ("auto" or addresses "bus,target,lun" separated by
// ";", each normalised) to `list`. The whole line is checked before anything is appended.
void appendDevices(const String& value, std::vector<String>& list, const char* what) {
  // "auto" adds nothing to the list; it also does not clear entries that earlier lines have added.
  if (value.equalsIgnoreCase("auto")) return;
  std::vector<String> entries;
  std::string_view rest = value.view();
  while (true) {
    size_t semicolon = rest.find(';');
    // Without a further semicolon the position is npos and substr takes the whole remainder. An
    // empty entry, as in "0,1,0;" or an empty value, contains no number and is refused.
    std::string entry(rest.substr(0, semicolon));
    const char* p = entry.c_str();
    int bus, target, lun;
    // The order of evaluation matters: each comma is tested only after the number before it was
    // read, and at the end of the text the terminator differs from a comma, which stops the chain
    // before `p` can run past it.
    if (!addressNumber(p, bus) || *p++ != ',' || !addressNumber(p, target) || *p++ != ',' ||
        !addressNumber(p, lun)) {
      throw Exception("invalid value");
    }
    // Three 32-bit numbers of at most 11 characters, two commas and the terminator need 36 bytes.
    // Printing the numbers again makes " 0,01,0" and "0,1,0" the same entry.
    char normal[48];
    std::snprintf(normal, sizeof normal, "%d,%d,%d", bus, target, lun);
    entries.emplace_back(normal);
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  // The limit covers the entries of earlier lines too, as `list` grows over the whole file.
  if (list.size() + entries.size() > static_cast<size_t>(Config::kMaxDevices)) {
    throw Exception("more than %d %s", Config::kMaxDevices, what);
  }
  list.insert(list.end(), entries.begin(), entries.end());
}

// Any failure of stat counts as missing, not just an absent file. stat follows symbolic links, so
// the size tested is that of a link's target.
bool missingOrEmpty(const String& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
}

}  // namespace

// The counterpart of userName for groups: the name is copied out while the buffer exists, and an
// id without an entry is returned as its decimal text.
String Config::groupNameOf(gid_t id) {
  struct group entry;
  std::vector<char> buffer(1 << 16);
  struct group* result = nullptr;
  if (getgrgid_r(id, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr) {
    return String(entry.gr_name);
  }
  return String(std::to_string(id));
}

// The side files lie next to the configuration file, whose directory already ends in a slash or is
// empty.
Config::Config(Log& log, const String& configFile)
    : log_(log),
      configFile_(configFile),
      configDir_(directoryOf(configFile_)),
      accountsFile_(configDir_.str() + "accounts"),
      greetingFile_(configDir_.str() + "greeting"),
      waitForCDFile_(configDir_.str() + "waitForCD") {
  // The type given here is the item's type for good: the typed getters throw on another one and
  // setActiveValue refuses to change it. A new item needs the type that its accessor asks for. The
  // order of the rows does not matter, as addItem sorts them in.
  const std::pair<const char*, ConfigValue> defaults[] = {
      {"audioCDSupport", Boolean(true)},
      {"cdrdao", Boolean(false)},
      {"cdrdaoPath", String("cdrdao")},
      {"cdrecordPath", String("cdrecord")},
      {"DVDplusRW_formatPath", String("dvd+rw-format")},
      {"DVDSupport", Boolean(true)},
      {"exportDir", String("/etc/Kilnhost/export")},
      {"gracetime", Integer(9)},
      {"growisofsPath", String("growisofs")},
      // Seconds a native client may go without a command line before it is closed; 0: none.
      {"idleTimeout", Integer(600)},
      {"maxVerifySpeed", Integer(64)},
      {"mkisofsPath", String("mkisofs")},
      {"mpg123Path", String("mpg123")},
      {"ogg123Path", String("ogg123")},
      {"overburnSupport", Boolean(false)},
      {"overburnSupportArgs", String("-dao -overburn")},
      {"portNo", Integer(12411)},
      {"PyrecraftDir", String("Pyrecraft")},
      {"setSchedulerPath", String("/usr/bin/setScheduler")},
      {"simulation", Boolean(false)},
      {"soxPath", String("sox")},
      {"useUTF8", Boolean(false)},
      {"verifyPath", String("/usr/bin/Kilncheck")},
  };
  {
    // An empty snapshot must exist before the first addItem, because update starts by copying the
    // current one.
    MutexLock lock(snapshotMutex_);
    current_ = std::make_shared<const ConfigValues>();
  }
  for (const auto& [name, value] : defaults) addItem(ConfigItem(String(name), value));
}

Config::~Config() {
  // The log holds a pointer to this object once attachLog ran, so it must be taken back before the
  // object goes.
  if (logAttached_) log_.setSettings(nullptr);
}

// Settles user and group before the file is read, so that the ids are valid even if the file names
// none or cannot be read. Nothing from the read is thrown: the error is stored in configError and
// the draft is published with whatever was applied.
void Config::initialize() {
  MutexLock serial(reloadMutex_);
  beginDraft();
  String groupText = group();
  std::optional<gid_t> g = groupId(groupText);
  // A built-in name that this system does not know is replaced by id 0 and that id's name.
  // readLocked later moves such an id away from 0 if the file is not trusted.
  String newGroup = g ? groupText : groupNameOf(0);
  String userText = user();
  std::optional<uid_t> u = userId(userText);
  String newUser = u ? userText : userName(0);
  {
    ConfigValues& v = drafted();
    v.gid = g.value_or(0);
    v.group = newGroup;
    v.uid = u.value_or(0);
    v.user = newUser;
  }
  std::optional<Exception> error;
  try {
    readLocked();
  } catch (const Exception& e) {
    error = e;
  } catch (const std::exception& e) {
    error = Exception(String(e.what()));
  }
  set(&ConfigValues::configError, error);
  publishDraft();
}

// The flag tells the destructor that there is a pointer to take back; a configuration that was
// never attached leaves the log's settings alone.
void Config::attachLog() {
  logAttached_ = true;
  log_.setSettings(this);
}

// Unlike initialize and reload, this passes the error on to the caller. The draft is published
// first in that case too: leaving it open would keep this thread on the draft and lose the lines
// that were applied.
void Config::read() {
  MutexLock serial(reloadMutex_);
  beginDraft();
  try {
    readLocked();
  } catch (...) {
    publishDraft();
    throw;
  }
  publishDraft();
}

// The caller must hold reloadMutex_ and have opened a draft. Errors in single lines do not stop
// the reading: the good lines are applied and the first error is thrown at the very end. Only a
// configuration file that cannot be created, opened or accepted ends it early.
void Config::readLocked() {
  set(&ConfigValues::fileRead, false);
  if (missingOrEmpty(configFile_)) createConfigFile();
  // A text that cannot be written is the configuration's error, but the file is still
  // applied: the daemon must not fall back to the default user and port for it.
  std::optional<Exception> textError;
  try {
    if (missingOrEmpty(greetingFile_)) createGreeting();
    if (missingOrEmpty(waitForCDFile_)) createWaitForCD();
  } catch (const Exception& e) {
    textError = e;
  }

  // The first read runs as root in a directory the configured user may write: the file is
  // read where it lies, never through a link planted there.
  int fd = ::open(configFile_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // ELOOP is how open reports a symbolic link as the last path component under O_NOFOLLOW; it gets
  // its own message because the generic one would not explain the refusal.
  if (fd < 0 && errno == ELOOP) {
    throw Exception("can't open configFile %s: a symbolic link", configFile_.c_str());
  }
  struct stat st;
  // The test uses the open descriptor, so it concerns the very file that is read below even if the
  // path is changed meanwhile. A link count other than 1 means that the file also has another
  // name, or none any more. O_NONBLOCK above keeps open from waiting on a pipe before this test
  // can refuse it.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
    ::close(fd);
    throw Exception("can't open configFile %s: not a plain file", configFile_.c_str());
  }
  // Read as root, the file decides what root does at start-up (the set-user-id copies, the
  // user the daemon becomes): only a file that no one but root can change may decide that.
  // A read as the configured user decides nothing of the kind: a change of user then waits
  // for a restart as root, which checks the file again.
  if (fd >= 0) {
    // Must be in the draft before the first line is parsed, because the user and group lines ask
    // it whether they may choose an id.
    FileTrust trust(configFile_, st, ::geteuid() == 0);
    ConfigValues& v = drafted();
    v.trust = std::move(trust);
  }
  // From here the FileHandle owns the descriptor. If fdopen failed, it does not, and the
  // descriptor has to be closed by hand below.
  FileHandle file(fd >= 0 ? ::fdopen(fd, "r") : nullptr);
  if (!file) {
    if (fd >= 0) ::close(fd);
    throw Exception("can't open configFile %s", configFile_.c_str());
  }
  set(&ConfigValues::fileRead, true);

  {
    ConfigValues& v = drafted();
    // A line number of -1 means "not yet seen in this read". Without the reset, assign would
    // report each item set by the previous read as a duplicate.
    for (ConfigItem& item : v.items) {
      item.isDefault = true;
      item.lineNo = -1;
    }
  }
  // The device lists are collected apart and replaced at the end, so that no reader sees
  // them half filled.
  std::vector<String> readers;
  std::vector<String> writers;
  // Only the first faulty line is logged and reported; later ones are skipped without a message.
  std::optional<Exception> firstError;
  char line[1024];
  int lineNo = 0;
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    ++lineNo;
    // A comment needs its "#" in the first column. After leading blanks it would be read as part
    // of a key.
    if (line[0] == '#') continue;
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    // Splits the line into key and value: "  portNo = 12411  " gives "portNo" and "12411". Blanks,
    // tabs and "=" in any mix separate the two, so "portNo 12411" means the same and a value
    // cannot begin with "=". Blanks inside a value are kept, those at its end are cut.
    const char* keyStart = p;
    while (*p != '\0' && *p != '\n' && *p != '\t' && *p != ' ' && *p != '=') ++p;
    String key(std::string_view(keyStart, static_cast<size_t>(p - keyStart)));
    while (*p == ' ' || *p == '\t' || *p == '=') ++p;
    const char* valueStart = p;
    while (*p != '\0' && *p != '\n') ++p;
    while (p > valueStart && (p[-1] == ' ' || p[-1] == '\t')) --p;
    String value(std::string_view(valueStart, static_cast<size_t>(p - valueStart)));
    // Skips blank lines. A key without a value goes on to assign with an empty value, and a value
    // without a key ends there as an unknown symbol.
    if (key.empty() && value.empty()) continue;
    try {
      assign(key, value, lineNo, readers, writers);
    } catch (const Exception& e) {
      if (!firstError) {
        firstError = Exception(emptyString + "error in " + configFile_ + ": line " + lineNo +
                               ": \"" + key + "=" + value + "\": " + e.message);
        log_.log(1, firstError->message);
      }
    }
  }
  file.reset();
  {
    ConfigValues& v = drafted();
    // Replaced as a whole, so addresses from an earlier read do not survive, and a file without
    // device lines leaves both lists empty.
    v.devices.readers = std::move(readers);
    v.devices.writers = std::move(writers);
    // The built-in user may be missing: the id then stays root's, which such a file must
    // not get either.
    if (!v.trust.trusted() && (v.uid == 0 || v.gid == 0)) fallBackFromRoot(v);
  }
  // Thrown only now, after all lines were applied. A text file that could not be written takes
  // precedence over a faulty line, which has been logged already.
  if (textError) throw *textError;
  if (firstError) throw *firstError;
}

// Replaces user and group separately: an id that is already not 0 stays as it is. The names are
// looked up again from the new ids so that id and name keep matching, and the message is built
// last because it quotes both.
void Config::fallBackFromRoot(ConfigValues& v) {
  const auto [u, g] = v.trust.fallBackIds();
  if (v.uid == 0) {
    v.uid = u;
    v.user = userName(u);
  }
  if (v.gid == 0) {
    v.gid = g;
    v.group = groupNameOf(g);
  }
  v.trust.refuse(emptyString + "runs as user " + v.user + " and group " + v.group +
                 ", not root: " + v.trust.distrust());
}

// Applies one line to the open draft and throws if the key or the value is not acceptable. Table
// items are tried first and may occur once per read; of the other keys, device lines add up and a
// repeated setting takes the later value. The device lists are the caller's, which stores them
// after the last line.
void Config::assign(const String& key, const String& value, int lineNo,
                    std::vector<String>& readers, std::vector<String>& writers) {
  {
    ConfigValues& v = drafted();
    int index = v.find(key);
    if (index >= 0) {
      ConfigItem& item = v.items[static_cast<size_t>(index)];
      if (item.lineNo != -1) {
        throw Exception(emptyString + key + " already set in line " + item.lineNo);
      }
      // Parsed before anything is stored, so a bad value leaves the item untouched and still
      // unset; a later line may then set it.
      ConfigValue parsed = item.parse(value);
      item.configValue = parsed;
      item.activeValue = parsed;
      item.isDefault = false;
      item.lineNo = lineNo;
      return;
    }
  }
  // Three spellings for one list; lines using different ones are added together.
  if (sameKey(key, "cdrecordDevArg") || sameKey(key, "CDwriter") || sameKey(key, "CDwriters")) {
    appendDevices(value, writers, "writers");
  } else if (sameKey(key, "CDROM") || sameKey(key, "CDROMs")) {
    appendDevices(value, readers, "readers");
  } else if (sameKey(key, "imageFile") || sameKey(key, "mkisofsMArg")) {
    // Retired keys are refused with a message naming the remedy instead of the plain "unknown
    // symbol".
    throw Exception("now internal, remove line");
  } else if (sameKey(key, "maxStoreMBs")) {
    throw Exception(": use maxMBytesInSpoolDir (see Kilnhost/config.eg)");
  } else if (sameKey(key, "speed")) {
    throw Exception("use defaultSpeed and maxSpeed");
  } else if (sameKey(key, "group")) {
    std::optional<gid_t> id = groupId(value);
    if (!id) throw Exception("unknown group: %s", value.c_str());
    ConfigValues& v = drafted();
    // An unknown group is an error in the line, but a known one that this file may not choose is
    // only noted in the trust record. The line is skipped, the previous group stays and the read
    // does not fail for it.
    if (!v.trust.mayChoose(std::nullopt, *id)) {
      v.trust.refuse(emptyString + "group=" + value + " ignored: " + v.trust.distrust());
      return;
    }
    v.gid = *id;
    v.group = value;
  } else if (sameKey(key, "user")) {
    std::optional<uid_t> id = userId(value);
    if (!id) throw Exception("unknown user: %s", value.c_str());
    ConfigValues& v = drafted();
    // Same rule as for the group, with the user id alone put to the question.
    if (!v.trust.mayChoose(*id, std::nullopt)) {
      v.trust.refuse(emptyString + "user=" + value + " ignored: " + v.trust.distrust());
      return;
    }
    v.uid = *id;
    v.user = value;
  } else if (sameKey(key, "homeDir")) {
    // Only the value: the environment is the process's, and other threads read it while a
    // reload runs. The daemon sets HOME from homeDir once at start-up.
    set(&ConfigValues::homeDir, value);
  } else if (sameKey(key, "maxOpenSessions")) {
    set(&ConfigValues::maxOpenSessions, value.equalsIgnoreCase("auto") ? 0 : parseIntValue(value));
  } else if (sameKey(key, "reservedMBytes")) {
    set(&ConfigValues::reservedMBytes, std::max(parseIntValue(value), int32_t{10}));
  } else if (sameKey(key, "statusPortNo")) {
    int32_t port = parseIntValue(value);
    // Tested before the value is narrowed to 16 bits, where 70000 would quietly become 4464.
    if (port < 0 || port > 65535) throw Exception("invalid port number");
    set(&ConfigValues::statusPortNo, static_cast<uint16_t>(port));
  } else if (sameKey(key, "logLevel")) {
    // Stored directly in the atomic and not in the draft, so the new level already counts while
    // the rest of the file is being read.
    logLevel_.store(parseIntValue(value));
  } else if (sameKey(key, "logDir")) {
    MutexLock lock(logMutex_);
    logDir_ = value.str();
  } else if (sameKey(key, "debug")) {
    MutexLock lock(logMutex_);
    debug_ = value.str();
    // Mirrors whether debug_ is empty, so that hasDebugKeys can answer without taking logMutex_.
    // It has to be updated wherever debug_ is.
    hasDebugKeys_.store(!debug_.empty());
  } else if (sameKey(key, "eMailOnError")) {
    set(&ConfigValues::eMailOnError, std::optional<String>(value));
  } else if (sameKey(key, "logoURL")) {
    set(&ConfigValues::logoURL, std::optional<String>(value));
  } else if (sameKey(key, "listenAddress")) {
    in_addr address;
    // inet_pton accepts only the complete dotted form and returns 1 for it. The binary address is
    // just a check; the text is what gets stored.
    if (::inet_pton(AF_INET, value.c_str(), &address) != 1) {
      throw Exception("invalid IPv4 address");
    }
    set(&ConfigValues::listenAddress, std::optional<String>(value));
  } else if (sameKey(key, "tlsCertificate")) {
    set(&ConfigValues::tlsCertificate, std::optional<String>(value));
  } else if (sameKey(key, "tlsKey")) {
    set(&ConfigValues::tlsKey, std::optional<String>(value));
  } else if (!assignPlain(key, value)) {
    throw Exception("unknown symbol");
  }
}

// Handles the keys that need nothing but a conversion, each table pairing a key with the member it
// sets. Returns false when no table has the key, which assign turns into "unknown symbol"; a bad
// value throws instead. A new plain key needs one row here.
bool Config::assignPlain(const String& key, const String& value) {
  // The legacy switches only ever raise the level; a later logLevel line still sets it.
  static const struct {
    const char* key;
    int level;
  } raises[] = {{"logRequests", 3}, {"logVerbose", 4}, {"logSubProcess", 5}};
  for (const auto& r : raises) {
    if (!sameKey(key, r.key)) continue;
    // The order of lines counts: logLevel=1 followed by a true logVerbose ends at 4, the reverse
    // order at 1. A false value changes nothing, but the key is still recognised.
    if (parseBoolean(value) && logLevel_.load() < r.level) logLevel_.store(r.level);
    return true;
  }

  static const struct {
    const char* key;
    bool ConfigValues::*field;
  } flags[] = {
      {"anonymousUse", &ConfigValues::anonymousUse},
      {"burnProof", &ConfigValues::burnProof},
      {"copySupport", &ConfigValues::copySupport},
      {"ejectOnDone", &ConfigValues::ejectOnDone},
      {"ejectOnReservation", &ConfigValues::ejectOnReservation},
      {"exportArchive", &ConfigValues::exportArchive},
      {"imageOnTheFly", &ConfigValues::imageOnTheFly},
      {"laser", &ConfigValues::laser},
      {"MP3decoding", &ConfigValues::MP3decoding},
      {"removeSessions", &ConfigValues::removeSessions},
      {"requireTLS", &ConfigValues::requireTLS},
      {"showUsers", &ConfigValues::showUsers},
      {"verify", &ConfigValues::verify},
  };
  for (const auto& f : flags) {
    if (!sameKey(key, f.key)) continue;
    set(f.field, parseBoolean(value));
    return true;
  }

  // Converted by parseIntValue, so an empty value means 0. No range is checked here beyond 32
  // bits.
  static const struct {
    const char* key;
    int32_t ConfigValues::*field;
  } numbers[] = {
      {"defaultSpeed", &ConfigValues::defaultSpeed},
      {"maxCopies", &ConfigValues::maxCopies},
      {"maxMBytesInSpoolDir", &ConfigValues::maxMBytesInSpoolDir},
      {"maxMBytesPerSession", &ConfigValues::maxMBytesPerSession},
      {"maxOpenConnections", &ConfigValues::maxOpenConnections},
      {"maxSpeed", &ConfigValues::maxSpeed},
      {"waitForCD", &ConfigValues::waitForCD},
  };
  for (const auto& n : numbers) {
    if (!sameKey(key, n.key)) continue;
    set(n.field, parseIntValue(value));
    return true;
  }

  static const struct {
    const char* key;
    String ConfigValues::*field;
  } texts[] = {
      {"cdrdaoArgs", &ConfigValues::cdrdaoArgs},
      {"cdrecordArgs", &ConfigValues::cdrecordArgs},
      {"defaultFilesDir", &ConfigValues::defaultFilesDir},
      {"mkisofsArgs", &ConfigValues::mkisofsArgs},
      {"organization", &ConfigValues::organization},
      {"spoolDir", &ConfigValues::spoolDir},
  };
  for (const auto& t : texts) {
    if (!sameKey(key, t.key)) continue;
    set(t.field, value);
    return true;
  }
  return false;
}

void Config::setEnvironmentChecks(EnvironmentCheck checks) {
  // The same lock that reload holds while it runs the checks, so they cannot be exchanged in the
  // middle of a run.
  MutexLock serial(reloadMutex_);
  environmentChecks_ = std::move(checks);
}

// Logs the old item values, reads the file again and then checks that the result fits this running
// process. The checks stop at the first failure, which becomes configError. The draft is published
// in either case, so the values from the file take effect even when a check failed.
void Config::reload() {
  MutexLock serial(reloadMutex_);
  beginDraft();
  log_.info("Config::reload() started");
  try {
    std::vector<String> lines;
    {
      // The lines are built first and logged after the snapshot has been let go.
      const std::shared_ptr<const ConfigValues> snapshot = values();
      for (const ConfigItem& item : snapshot->items) {
        lines.push_back(emptyString + "<" + item.name + "> <" + valueText(item.activeValue) + ">");
      }
    }
    for (String& line : lines) log_.log(1, std::move(line));
  } catch (const Exception& e) {
    log_.log(1, e.message);
  }

  // The old error stays visible until the outcome of this reload replaces it.
  std::optional<Exception> error;
  try {
    readLocked();
    // The ids wanted by the file are compared with those the process runs under; a difference is
    // reported and left to a restart.
    if (uid() != ::geteuid() || gid() != ::getegid()) {
      throw Exception(
          "Restart %s as root (enter /etc/init.d/Kilnhost restart) to set user %s and group %s!",
          "Kilnhost", user().c_str(), group().c_str());
    }
    // The directories come from the values just read, not from those still published.
    const std::pair<const char*, String> directories[] = {
        {"homeDir", homeDir()}, {"logDir", String(logDir())}, {"spoolDir", spoolDir()}};
    for (const auto& [what, dir] : directories) {
      if (!File(dir).exists()) {
        Exception e("%s %s does not exist", what, dir.c_str());
        e.setHint(
            "Try one of\n<ul>\n<li>create it:<br>[mkdir -p %s; chown %s:%s %s]</li>\n"
            "<li>change <b>%s</b> in %s</li></ul>",
            dir.c_str(), user().c_str(), group().c_str(), dir.c_str(), what, configFile_.c_str());
        throw e;
      }
    }
    // Runs on this thread with the draft open: what the checks read through the accessors is the
    // new configuration, and what they store, such as devices or tool versions, goes into the
    // draft and is published with it.
    if (environmentChecks_) environmentChecks_(*this);
    // Comes last because it needs the final spool and session sizes. If an earlier step threw, it
    // is not reached.
    computeMaxOpenSessions();
  } catch (const Exception& e) {
    error = e;
  } catch (const std::exception& e) {
    error = Exception(String(e.what()));
  }
  // An administrator starting the daemon sees the error in the terminal or the log file,
  // not only on the status page; the page's hint is logged too, as text.
  if (error) {
    log_.log(1, emptyString + "configuration error: " + error->message);
    const std::string hint = hintAsText(error->hint.str());
    if (!hint.empty()) log_.log(1, emptyString + "hint: " + hint.c_str());
  }
  set(&ConfigValues::configError, error);
  publishDraft();
}

// Replaces a maxOpenSessions of 0, which is what "auto" is stored as, by the number that the spool
// directory has room for. With 2000 MB of spool and 700 MB per session this is 2000 / 700 = 2 on
// the fly, otherwise (2000 - 700) / 700 = 1. Any other number is left alone.
void Config::computeMaxOpenSessions() {
  ConfigValues& v = drafted();
  if (v.maxOpenSessions != 0) return;
  // 64 bits, so that doubling the session size below cannot overflow.
  const int64_t spool = v.maxMBytesInSpoolDir;
  int64_t session = v.maxMBytesPerSession;
  if (v.imageOnTheFly) {
    // A session larger than the spool is cut to its size, which makes the quotient at least 1.
    if (session > spool) session = spool;
  } else if (spool < 2 * session) {
    // Without on-the-fly writing every session needs room for its image as well.
    session = spool / 2;
  }
  // Reached with sizes of 0 or less, and with a spool of 1 MB when images are not written on the
  // fly, as half of it rounds to 0. Without this the division below could be by zero.
  if (session <= 0) {
    Exception e(
        "maxOpenSessions=auto leaves no room for a session: maxMBytesInSpoolDir=%d, "
        "maxMBytesPerSession=%d",
        v.maxMBytesInSpoolDir, v.maxMBytesPerSession);
    e.setHint(
        "Try one of\n<ul>\n<li>set <b>maxMBytesInSpoolDir</b> and <b>maxMBytesPerSession</b> above "
        "0 in %s</li>\n<li>set <b>maxOpenSessions</b> to a number in %s</li></ul>",
        configFile_.c_str(), configFile_.c_str());
    throw e;
  }
  // The reduced size is written back so that limit and count agree: 1000 MB of spool with 700 MB
  // sessions and separate images becomes 500 MB per session and (1000 - 500) / 500 = 1 session.
  v.maxMBytesPerSession = static_cast<int32_t>(session);
  v.maxOpenSessions =
      static_cast<int32_t>(v.imageOnTheFly ? spool / session : (spool - session) / session);
}

// Items.

int ConfigValues::find(const String& name) const {
  // Binary search without regard to case, which relies on addItem keeping the items sorted by the
  // same comparison. lower_bound yields the first name not below the wanted one, so equality still
  // has to be tested; -1 means not found.
  auto it = std::lower_bound(items.begin(), items.end(), name,
                             [](const ConfigItem& item, const String& n) {
                               return item.name.compareIgnoreCase(n.c_str()) < 0;
                             });
  if (it == items.end() || it->name.compareIgnoreCase(name.c_str()) != 0) return -1;
  return static_cast<int>(it - items.begin());
}

// The reference points into this snapshot, so a caller must hold the snapshot for as long as it
// uses the item.
const ConfigItem& ConfigValues::item(const String& name) const {
  int index = find(name);
  if (index < 0) throw Exception(emptyString + name + " does not exist");
  return items[static_cast<size_t>(index)];
}

// The index belongs to the snapshot of this moment; adding an item later may shift it.
int Config::findItem(const String& name) const { return values()->find(name); }

void Config::addItem(const ConfigItem& item) {
  // Outside a draft the change works on a copy, so a duplicate name or a full table throws without
  // touching what readers see.
  update([&](ConfigValues& v) {
    if (v.find(item.name) >= 0) throw Exception(emptyString + item.name + " already exists");
    if (static_cast<int>(v.items.size()) >= kMaxItems) throw Exception("too many items");
    // Inserts at the sorted position that find depends on.
    auto at = std::lower_bound(v.items.begin(), v.items.end(), item.name,
                               [](const ConfigItem& i, const String& n) {
                                 return i.name.compareIgnoreCase(n.c_str()) < 0;
                               });
    v.items.insert(at, item);
  });
}

// Returned by value because the snapshot is held only until the end of this expression.
ConfigItem Config::getItem(const String& name) const { return values()->item(name); }

std::vector<ConfigItem> Config::items() const { return get(&ConfigValues::items); }

String Config::getActiveValue(const String& name) const {
  // The local pointer keeps the snapshot alive while `value` refers into it; another thread may
  // publish a new one meanwhile.
  const std::shared_ptr<const ConfigValues> snapshot = values();
  const ConfigValue& value = snapshot->item(name).activeValue;
  if (!std::holds_alternative<String>(value)) throw Exception("invalid item in getActiveValue");
  return std::get<String>(value);
}

bool Config::getActiveBoolean(const String& name) const {
  const std::shared_ptr<const ConfigValues> snapshot = values();
  const ConfigValue& value = snapshot->item(name).activeValue;
  if (!std::holds_alternative<Boolean>(value)) throw Exception("invalid item in getActiveBoolean");
  return std::get<Boolean>(value).value;
}

int32_t Config::getActiveInt(const String& name) const {
  const std::shared_ptr<const ConfigValues> snapshot = values();
  const ConfigValue& value = snapshot->item(name).activeValue;
  if (!std::holds_alternative<Integer>(value)) throw Exception("invalid item in getActiveInt");
  return std::get<Integer>(value).value;
}

String Config::getConfigValue(const String& name) const {
  const std::shared_ptr<const ConfigValues> snapshot = values();
  const ConfigValue& value = snapshot->item(name).configValue;
  if (!std::holds_alternative<String>(value)) throw Exception("invalid item in getConfigValue");
  return std::get<String>(value);
}

// Reads the built-in value, whatever the file or setActiveValue has put in its place.
String Config::getDefaultValue(const String& name) const {
  const std::shared_ptr<const ConfigValues> snapshot = values();
  const ConfigValue& value = snapshot->item(name).defaultValue;
  if (!std::holds_alternative<String>(value)) throw Exception("invalid item in getDefaultValue");
  return std::get<String>(value);
}

// Changes the active value alone; configValue keeps what the file said. Comparing the variant
// indexes holds the item to its original type, on which the typed getters rely.
void Config::setActiveValue(const String& name, const ConfigValue& value) {
  update([&](ConfigValues& v) {
    int index = v.find(name);
    if (index < 0) throw Exception(emptyString + name + " does not exist");
    ConfigItem& item = v.items[static_cast<size_t>(index)];
    if (item.activeValue.index() != value.index()) {
      throw Exception("invalid item in setActiveValue");
    }
    item.activeValue = value;
    item.isDefault = false;
  });
}

// Items read outside the configuration.

String Config::cdrdaoPath() const { return getActiveValue("cdrdaoPath"); }
// The names in these accessors must match the constructor's table, and the getter its type; a
// mismatch shows only at run time, as an exception.
String Config::cdrecordPath() const { return getActiveValue("cdrecordPath"); }
String Config::DVDplusRW_formatPath() const { return getActiveValue("DVDplusRW_formatPath"); }
String Config::exportDir() const { return getActiveValue("exportDir"); }
String Config::growisofsPath() const { return getActiveValue("growisofsPath"); }
String Config::mkisofsPath() const { return getActiveValue("mkisofsPath"); }
String Config::mpg123Path() const { return getActiveValue("mpg123Path"); }
String Config::ogg123Path() const { return getActiveValue("ogg123Path"); }
String Config::overburnSupportArgs() const { return getActiveValue("overburnSupportArgs"); }
String Config::setSchedulerPath() const { return getActiveValue("setSchedulerPath"); }
String Config::soxPath() const { return getActiveValue("soxPath"); }
String Config::verifyPath() const { return getActiveValue("verifyPath"); }
String Config::defaultExportDir() const { return getDefaultValue("exportDir"); }
bool Config::audioCDSupport() const { return getActiveBoolean("audioCDSupport"); }
bool Config::cdrdao() const { return getActiveBoolean("cdrdao"); }
bool Config::DVDSupport() const { return getActiveBoolean("DVDSupport"); }
bool Config::overburnSupport() const { return getActiveBoolean("overburnSupport"); }
bool Config::simulation() const { return getActiveBoolean("simulation"); }
bool Config::useUTF8() const { return getActiveBoolean("useUTF8"); }
int32_t Config::gracetime() const { return getActiveInt("gracetime"); }
int32_t Config::idleTimeout() const { return getActiveInt("idleTimeout"); }
int32_t Config::maxVerifySpeed() const { return getActiveInt("maxVerifySpeed"); }
int32_t Config::portNo() const { return getActiveInt("portNo"); }
// True until a line of the file or setActiveValue sets the item, even if it is set to the same
// number as the default.
bool Config::gracetimeIsDefault() const { return values()->item("gracetime").isDefault; }
bool Config::maxVerifySpeedIsDefault() const { return values()->item("maxVerifySpeed").isDefault; }

// Snapshots.

std::shared_ptr<const ConfigValues> Config::values() const {
  // The drafting thread gets its own unpublished draft, which lets methods called during a read or
  // reload see the new values. Other threads share the published snapshot, which stays valid and
  // unchanged for as long as they hold the pointer.
  if (drafting()) return draft_;
  MutexLock lock(snapshotMutex_);
  return current_;
}

// Comparing thread ids tells whether the caller owns the draft. draft_ needs no lock of its own,
// because a thread touches it only when this holds or while it holds reloadMutex_.
bool Config::drafting() const { return drafter_.load() == std::this_thread::get_id(); }

// May only be called between beginDraft and publishDraft on the drafting thread; at other times
// draft_ is null.
ConfigValues& Config::drafted() const { return *draft_; }

// Needs reloadMutex_ held by the caller. The copy is made before the thread is marked as drafting,
// since values() would otherwise return the draft that does not exist yet.
void Config::beginDraft() {
  draft_ = std::make_shared<ConfigValues>(*values());
  drafter_.store(std::this_thread::get_id());
}

// Ends the draft before the exchange, so this thread reads the published snapshot again like the
// others. Readers that still hold the old snapshot keep it until they let go.
void Config::publishDraft() {
  std::shared_ptr<const ConfigValues> done = std::move(draft_);
  draft_.reset();
  drafter_.store(std::thread::id());
  MutexLock lock(snapshotMutex_);
  current_ = std::move(done);
}

// Inside a draft the change goes straight into it, as the thread already holds reloadMutex_ and
// the draft will be published later. Otherwise a copy is changed and published. If the change
// throws there, the copy is dropped and nothing becomes visible.
void Config::update(const std::function<void(ConfigValues&)>& change) {
  if (drafting()) {
    change(*draft_);
    return;
  }
  // Held from copy to exchange; otherwise a reload running at the same time could publish its
  // older copy over this change, or the reverse.
  MutexLock serial(reloadMutex_);
  auto next = std::make_shared<ConfigValues>(*values());
  change(*next);
  MutexLock lock(snapshotMutex_);
  current_ = std::move(next);
}

// Accessors.

std::optional<Exception> Config::configError() const { return get(&ConfigValues::configError); }
bool Config::fileRead() const { return get(&ConfigValues::fileRead); }
String Config::configFileDistrust() const { return values()->trust.distrust(); }
FileTrust Config::fileTrust() const { return get(&ConfigValues::trust); }
String Config::cdrecordVersion() const { return toolVersions().cdrecord; }
String Config::mkisofsVersion() const { return toolVersions().mkisofs; }
String Config::mpg123Version() const { return toolVersions().mpg123; }
String Config::ogg123Version() const { return toolVersions().ogg123; }
String Config::soxVersion() const { return toolVersions().sox; }
ToolVersions Config::toolVersions() const { return get(&ConfigValues::toolVersions); }
// The member pointer selects which tool's version to set, so that one method serves them all.
void Config::setToolVersion(String ToolVersions::*field, const String& version) {
  update([&](ConfigValues& v) { v.toolVersions.*field = version; });
}

DeviceTables Config::devices() const { return get(&ConfigValues::devices); }
// Replaces readers, writers and writer types together, so no reader sees lists from two different
// scans.
void Config::setDevices(const DeviceTables& tables) { set(&ConfigValues::devices, tables); }
std::vector<String> Config::readers() const {
  const std::shared_ptr<const ConfigValues> snapshot = values();
  const ConfigValues& v = *snapshot;
  return v.devices.readers;
}
std::vector<String> Config::writers() const {
  const std::shared_ptr<const ConfigValues> snapshot = values();
  const ConfigValues& v = *snapshot;
  return v.devices.writers;
}
int Config::readerCount() const {
  const std::shared_ptr<const ConfigValues> snapshot = values();
  const ConfigValues& v = *snapshot;
  return static_cast<int>(v.devices.readers.size());
}
int Config::writerCount() const {
  const std::shared_ptr<const ConfigValues> snapshot = values();
  const ConfigValues& v = *snapshot;
  return static_cast<int>(v.devices.writers.size());
}
// The types are a separate list that reading the file does not fill, so it may be shorter than the
// list of writers. An index outside it, or an empty entry, gives "unknown".
String Config::writerType(int index) const {
  const std::shared_ptr<const ConfigValues> snapshot = values();
  const ConfigValues& v = *snapshot;
  const std::vector<String>& types = v.devices.writerTypes;
  if (index < 0 || static_cast<size_t>(index) >= types.size() ||
      types[static_cast<size_t>(index)].empty()) {
    return String("unknown");
  }
  return types[static_cast<size_t>(index)];
}

// Each of these calls looks at the configuration afresh, so two calls in a row may fall on either
// side of a reload. Code that needs values belonging together, such as uid and gid, must take them
// from one snapshot.
bool Config::anonymousUse() const { return get(&ConfigValues::anonymousUse); }
bool Config::burnProof() const { return get(&ConfigValues::burnProof); }
String Config::cdrdaoArgs() const { return get(&ConfigValues::cdrdaoArgs); }
String Config::cdrecordArgs() const { return get(&ConfigValues::cdrecordArgs); }
bool Config::copySupport() const { return get(&ConfigValues::copySupport); }
String Config::debug() const { return String(debugKeys()); }
String Config::defaultFilesDir() const { return get(&ConfigValues::defaultFilesDir); }
int32_t Config::defaultSpeed() const { return get(&ConfigValues::defaultSpeed); }
bool Config::ejectOnDone() const { return get(&ConfigValues::ejectOnDone); }
bool Config::ejectOnReservation() const { return get(&ConfigValues::ejectOnReservation); }
std::optional<String> Config::eMailOnError() const { return get(&ConfigValues::eMailOnError); }
bool Config::exportArchive() const { return get(&ConfigValues::exportArchive); }
gid_t Config::gid() const { return get(&ConfigValues::gid); }
String Config::group() const { return get(&ConfigValues::group); }
String Config::homeDir() const { return get(&ConfigValues::homeDir); }
bool Config::imageOnTheFly() const { return get(&ConfigValues::imageOnTheFly); }
bool Config::laser() const { return get(&ConfigValues::laser); }
std::string Config::logDir() const {
  // logDir_ is changed in place by assign and is not part of a snapshot, so it is copied out under
  // its own lock.
  MutexLock lock(logMutex_);
  return logDir_;
}
int Config::logLevel() const { return logLevel_.load(); }
std::string Config::debugKeys() const {
  MutexLock lock(logMutex_);
  return debug_;
}
// Relaxed order is enough for a mere hint: the keys themselves are read through debugKeys, whose
// lock does the synchronising.
bool Config::hasDebugKeys() const { return hasDebugKeys_.load(std::memory_order_relaxed); }
std::optional<String> Config::logoURL() const { return get(&ConfigValues::logoURL); }
std::optional<String> Config::listenAddress() const { return get(&ConfigValues::listenAddress); }
std::optional<String> Config::tlsCertificate() const { return get(&ConfigValues::tlsCertificate); }
std::optional<String> Config::tlsKey() const { return get(&ConfigValues::tlsKey); }
bool Config::requireTLS() const { return get(&ConfigValues::requireTLS); }
int32_t Config::maxCopies() const { return get(&ConfigValues::maxCopies); }
int32_t Config::maxMBytesInSpoolDir() const { return get(&ConfigValues::maxMBytesInSpoolDir); }
int32_t Config::maxMBytesPerSession() const { return get(&ConfigValues::maxMBytesPerSession); }
int32_t Config::maxOpenConnections() const { return get(&ConfigValues::maxOpenConnections); }
// Stays 0 for "auto" until a reload has worked out the number.
int32_t Config::maxOpenSessions() const { return get(&ConfigValues::maxOpenSessions); }
int32_t Config::maxSpeed() const { return get(&ConfigValues::maxSpeed); }
String Config::mkisofsArgs() const { return get(&ConfigValues::mkisofsArgs); }
bool Config::MP3decoding() const { return get(&ConfigValues::MP3decoding); }
String Config::organization() const { return get(&ConfigValues::organization); }
bool Config::removeSessions() const { return get(&ConfigValues::removeSessions); }
int32_t Config::reservedMBytes() const { return get(&ConfigValues::reservedMBytes); }
bool Config::showUsers() const { return get(&ConfigValues::showUsers); }
String Config::spoolDir() const { return get(&ConfigValues::spoolDir); }
uint16_t Config::statusPortNo() const { return get(&ConfigValues::statusPortNo); }
uid_t Config::uid() const { return get(&ConfigValues::uid); }
String Config::user() const { return get(&ConfigValues::user); }
bool Config::verify() const { return get(&ConfigValues::verify); }
int32_t Config::waitForCD() const { return get(&ConfigValues::waitForCD); }
