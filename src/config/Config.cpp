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
  std::string out;
  for (size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    if (c == '<') {
      const size_t end = html.find('>', i);
      if (end == std::string::npos) break;
      if (html.compare(i, 4, "<li>") == 0) {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += " - ";
      } else if (html.compare(i, 4, "<br>") == 0 && !out.empty() && out.back() != ' ') {
        out += ' ';
      }
      i = end;
      continue;
    }
    if (c == '&') {
      static const std::pair<const char*, char> entities[] = {
          {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
      bool done = false;
      for (const auto& [name, plain] : entities) {
        const size_t n = std::strlen(name);
        if (html.compare(i, n, name) == 0) {
          out += plain;
          i += n - 1;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string directoryOf(const String& file) {
  size_t slash = file.str().rfind('/');
  return slash == std::string::npos ? std::string() : file.str().substr(0, slash + 1);
}

bool sameKey(const String& key, const char* name) { return strcasecmp(key.c_str(), name) == 0; }

// The reentrant look-ups want a caller's buffer; it grows until the entry fits.
template <typename Entry, typename Call>
bool lookUp(Call call, Entry& entry) {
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
  if (value.equalsIgnoreCase("auto")) return;
  std::vector<String> entries;
  std::string_view rest = value.view();
  while (true) {
    size_t semicolon = rest.find(';');
    std::string entry(rest.substr(0, semicolon));
    const char* p = entry.c_str();
    int bus, target, lun;
    if (!addressNumber(p, bus) || *p++ != ',' || !addressNumber(p, target) || *p++ != ',' ||
        !addressNumber(p, lun)) {
      throw Exception("invalid value");
    }
    char normal[48];
    std::snprintf(normal, sizeof normal, "%d,%d,%d", bus, target, lun);
    entries.emplace_back(normal);
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  if (list.size() + entries.size() > static_cast<size_t>(Config::kMaxDevices)) {
    throw Exception("more than %d %s", Config::kMaxDevices, what);
  }
  list.insert(list.end(), entries.begin(), entries.end());
}

bool missingOrEmpty(const String& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 || st.st_size == 0;
}

}  // namespace

String Config::groupNameOf(gid_t id) {
  struct group entry;
  std::vector<char> buffer(1 << 16);
  struct group* result = nullptr;
  if (getgrgid_r(id, &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr) {
    return String(entry.gr_name);
  }
  return String(std::to_string(id));
}

Config::Config(Log& log, const String& configFile)
    : log_(log),
      configFile_(configFile),
      configDir_(directoryOf(configFile_)),
      accountsFile_(configDir_.str() + "accounts"),
      greetingFile_(configDir_.str() + "greeting"),
      waitForCDFile_(configDir_.str() + "waitForCD") {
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
  for (const auto& [name, value] : defaults) addItem(ConfigItem(String(name), value));
}

Config::~Config() {
  if (logAttached_) log_.setSettings(nullptr);
}

void Config::initialize() {
  MutexLock serial(reloadMutex_);
  String groupText = group();
  std::optional<gid_t> g = groupId(groupText);
  String newGroup = g ? groupText : groupNameOf(0);
  String userText = user();
  std::optional<uid_t> u = userId(userText);
  String newUser = u ? userText : userName(0);
  {
    WriterLock lock(mutex_);
    gid_ = g.value_or(0);
    group_ = newGroup;
    uid_ = u.value_or(0);
    user_ = newUser;
  }
  std::optional<Exception> error;
  try {
    readLocked();
  } catch (const Exception& e) {
    error = e;
  } catch (const std::exception& e) {
    error = Exception(String(e.what()));
  }
  set(&Config::configError_, error);
}

void Config::attachLog() {
  logAttached_ = true;
  log_.setSettings(this);
}

void Config::read() {
  MutexLock serial(reloadMutex_);
  readLocked();
}

void Config::readLocked() {
  set(&Config::fileRead_, false);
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
  if (fd < 0 && errno == ELOOP) {
    throw Exception::fromErrno(errno, "can't open configFile %s: a symbolic link",
                               configFile_.c_str());
  }
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
    ::close(fd);
    throw Exception("can't open configFile %s: not a plain file", configFile_.c_str());
  }
  // Read as root, the file decides what root does at start-up (the set-user-id copies, the
  // user the daemon becomes): only a file that no one but root can change may decide that.
  // A read as the configured user decides nothing of the kind: a change of user then waits
  // for a restart as root, which checks the file again.
  if (fd >= 0) {
    FileTrust trust(configFile_, st, ::geteuid() == 0);
    WriterLock lock(mutex_);
    trust_ = std::move(trust);
  }
  FileHandle file(fd >= 0 ? ::fdopen(fd, "r") : nullptr);
  if (!file) {
    if (fd >= 0) ::close(fd);
    throw Exception::fromErrno(errno, "can't open configFile %s", configFile_.c_str());
  }
  set(&Config::fileRead_, true);

  {
    WriterLock lock(mutex_);
    for (ConfigItem& item : items_) {
      item.isDefault = true;
      item.lineNo = -1;
    }
  }
  // The device lists are collected apart and replaced at the end, so that no reader sees
  // them half filled.
  std::vector<String> readers;
  std::vector<String> writers;
  std::optional<Exception> firstError;
  char line[1024];
  int lineNo = 0;
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    ++lineNo;
    if (line[0] == '#') continue;
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    const char* keyStart = p;
    while (*p != '\0' && *p != '\n' && *p != '\t' && *p != ' ' && *p != '=') ++p;
    String key(std::string_view(keyStart, static_cast<size_t>(p - keyStart)));
    while (*p == ' ' || *p == '\t' || *p == '=') ++p;
    const char* valueStart = p;
    while (*p != '\0' && *p != '\n') ++p;
    while (p > valueStart && (p[-1] == ' ' || p[-1] == '\t')) --p;
    String value(std::string_view(valueStart, static_cast<size_t>(p - valueStart)));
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
    WriterLock lock(mutex_);
    devices_.readers = std::move(readers);
    devices_.writers = std::move(writers);
    // The built-in user may be missing: the id then stays root's, which such a file must
    // not get either.
    if (!trust_.trusted() && (uid_ == 0 || gid_ == 0)) fallBackFromRootLocked();
  }
  if (textError) throw *textError;
  if (firstError) throw *firstError;
}

void Config::fallBackFromRootLocked() {
  const auto [u, g] = trust_.fallBackIds();
  if (uid_ == 0) {
    uid_ = u;
    user_ = userName(u);
  }
  if (gid_ == 0) {
    gid_ = g;
    group_ = groupNameOf(g);
  }
  trust_.refuse(emptyString + "runs as user " + user_ + " and group " + group_ +
                ", not root: " + trust_.distrust());
}

void Config::assign(const String& key, const String& value, int lineNo,
                    std::vector<String>& readers, std::vector<String>& writers) {
  {
    WriterLock lock(mutex_);
    int index = findItemLocked(key);
    if (index >= 0) {
      ConfigItem& item = items_[static_cast<size_t>(index)];
      if (item.lineNo != -1) {
        throw Exception(emptyString + key + " already set in line " + item.lineNo);
      }
      ConfigValue parsed = item.parse(value);
      item.configValue = parsed;
      item.activeValue = parsed;
      item.isDefault = false;
      item.lineNo = lineNo;
      return;
    }
  }
  if (sameKey(key, "cdrecordDevArg") || sameKey(key, "CDwriter") || sameKey(key, "CDwriters")) {
    appendDevices(value, writers, "writers");
  } else if (sameKey(key, "CDROM") || sameKey(key, "CDROMs")) {
    appendDevices(value, readers, "readers");
  } else if (sameKey(key, "imageFile") || sameKey(key, "mkisofsMArg")) {
    throw Exception("now internal, remove line");
  } else if (sameKey(key, "maxStoreMBs")) {
    throw Exception(": use maxMBytesInSpoolDir (see Kilnhost/config.eg)");
  } else if (sameKey(key, "speed")) {
    throw Exception("use defaultSpeed and maxSpeed");
  } else if (sameKey(key, "group")) {
    std::optional<gid_t> id = groupId(value);
    if (!id) throw Exception("unknown group: %s", value.c_str());
    WriterLock lock(mutex_);
    if (!trust_.mayChoose(std::nullopt, *id)) {
      trust_.refuse(emptyString + "group=" + value + " ignored: " + trust_.distrust());
      return;
    }
    gid_ = *id;
    group_ = value;
  } else if (sameKey(key, "user")) {
    std::optional<uid_t> id = userId(value);
    if (!id) throw Exception("unknown user: %s", value.c_str());
    WriterLock lock(mutex_);
    if (!trust_.mayChoose(*id, std::nullopt)) {
      trust_.refuse(emptyString + "user=" + value + " ignored: " + trust_.distrust());
      return;
    }
    uid_ = *id;
    user_ = value;
  } else if (sameKey(key, "homeDir")) {
    // Only the value: the environment is the process's, and other threads read it while a
    // reload runs. The daemon sets HOME from homeDir once at start-up.
    set(&Config::homeDir_, value);
  } else if (sameKey(key, "maxOpenSessions")) {
    set(&Config::maxOpenSessions_, value.equalsIgnoreCase("auto") ? 0 : parseIntValue(value));
  } else if (sameKey(key, "reservedMBytes")) {
    set(&Config::reservedMBytes_, std::max(parseIntValue(value), int32_t{10}));
  } else if (sameKey(key, "statusPortNo")) {
    int32_t port = parseIntValue(value);
    if (port < 0 || port > 65535) throw Exception("invalid port number");
    set(&Config::statusPortNo_, static_cast<uint16_t>(port));
  } else if (sameKey(key, "logLevel")) {
    logLevel_.store(parseIntValue(value));
  } else if (sameKey(key, "logDir")) {
    MutexLock lock(logMutex_);
    logDir_ = value.str();
  } else if (sameKey(key, "debug")) {
    MutexLock lock(logMutex_);
    debug_ = value.str();
    hasDebugKeys_.store(!debug_.empty());
  } else if (sameKey(key, "eMailOnError")) {
    set(&Config::eMailOnError_, std::optional<String>(value));
  } else if (sameKey(key, "logoURL")) {
    set(&Config::logoURL_, std::optional<String>(value));
  } else if (sameKey(key, "listenAddress")) {
    in_addr address;
    if (::inet_pton(AF_INET, value.c_str(), &address) != 1) {
      throw Exception("invalid IPv4 address");
    }
    set(&Config::listenAddress_, std::optional<String>(value));
  } else if (!assignPlain(key, value)) {
    throw Exception("unknown symbol");
  }
}

bool Config::assignPlain(const String& key, const String& value) {
  // The legacy switches only ever raise the level; a later logLevel line still sets it.
  static const struct {
    const char* key;
    int level;
  } raises[] = {{"logRequests", 3}, {"logVerbose", 4}, {"logSubProcess", 5}};
  for (const auto& r : raises) {
    if (!sameKey(key, r.key)) continue;
    if (parseBoolean(value) && logLevel_.load() < r.level) logLevel_.store(r.level);
    return true;
  }

  static const struct {
    const char* key;
    bool Config::*field;
  } flags[] = {
      {"anonymousUse", &Config::anonymousUse_},
      {"burnProof", &Config::burnProof_},
      {"copySupport", &Config::copySupport_},
      {"ejectOnDone", &Config::ejectOnDone_},
      {"ejectOnReservation", &Config::ejectOnReservation_},
      {"exportArchive", &Config::exportArchive_},
      {"imageOnTheFly", &Config::imageOnTheFly_},
      {"laser", &Config::laser_},
      {"MP3decoding", &Config::MP3decoding_},
      {"removeSessions", &Config::removeSessions_},
      {"showUsers", &Config::showUsers_},
      {"verify", &Config::verify_},
  };
  for (const auto& f : flags) {
    if (!sameKey(key, f.key)) continue;
    set(f.field, parseBoolean(value));
    return true;
  }

  static const struct {
    const char* key;
    int32_t Config::*field;
  } numbers[] = {
      {"defaultSpeed", &Config::defaultSpeed_},
      {"maxCopies", &Config::maxCopies_},
      {"maxMBytesInSpoolDir", &Config::maxMBytesInSpoolDir_},
      {"maxMBytesPerSession", &Config::maxMBytesPerSession_},
      {"maxOpenConnections", &Config::maxOpenConnections_},
      {"maxSpeed", &Config::maxSpeed_},
      {"waitForCD", &Config::waitForCD_},
  };
  for (const auto& n : numbers) {
    if (!sameKey(key, n.key)) continue;
    set(n.field, parseIntValue(value));
    return true;
  }

  static const struct {
    const char* key;
    String Config::*field;
  } texts[] = {
      {"cdrdaoArgs", &Config::cdrdaoArgs_},           {"cdrecordArgs", &Config::cdrecordArgs_},
      {"defaultFilesDir", &Config::defaultFilesDir_}, {"mkisofsArgs", &Config::mkisofsArgs_},
      {"organization", &Config::organization_},       {"spoolDir", &Config::spoolDir_},
  };
  for (const auto& t : texts) {
    if (!sameKey(key, t.key)) continue;
    set(t.field, value);
    return true;
  }
  return false;
}

void Config::reload() {
  MutexLock serial(reloadMutex_);
  log_.info("Config::reload() started");
  try {
    std::vector<String> values;
    {
      ReaderLock lock(mutex_);
      for (const ConfigItem& item : items_) {
        values.push_back(emptyString + "<" + item.name + "> <" + valueText(item.activeValue) + ">");
      }
    }
    for (String& v : values) log_.log(1, std::move(v));
  } catch (const Exception& e) {
    log_.log(1, e.message);
  }

  // The old error stays visible until the outcome of this reload replaces it.
  std::optional<Exception> error;
  try {
    readLocked();
    if (uid() != ::geteuid() || gid() != ::getegid()) {
      throw Exception(
          "Restart %s as root (enter /etc/init.d/Kilnhost restart) to set user %s and group %s!",
          "Kilnhost", user().c_str(), group().c_str());
    }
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
    if (environmentChecks) environmentChecks(*this);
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
  set(&Config::configError_, error);
}

void Config::computeMaxOpenSessions() {
  WriterLock lock(mutex_);
  if (maxOpenSessions_ != 0) return;
  const int64_t spool = maxMBytesInSpoolDir_;
  int64_t session = maxMBytesPerSession_;
  if (imageOnTheFly_) {
    if (session > spool) session = spool;
  } else if (spool < 2 * session) {
    // Without on-the-fly writing every session needs room for its image as well.
    session = spool / 2;
  }
  if (session <= 0) {
    Exception e(
        "maxOpenSessions=auto leaves no room for a session: maxMBytesInSpoolDir=%d, "
        "maxMBytesPerSession=%d",
        maxMBytesInSpoolDir_, maxMBytesPerSession_);
    e.setHint(
        "Try one of\n<ul>\n<li>set <b>maxMBytesInSpoolDir</b> and <b>maxMBytesPerSession</b> above "
        "0 in %s</li>\n<li>set <b>maxOpenSessions</b> to a number in %s</li></ul>",
        configFile_.c_str(), configFile_.c_str());
    throw e;
  }
  maxMBytesPerSession_ = static_cast<int32_t>(session);
  maxOpenSessions_ =
      static_cast<int32_t>(imageOnTheFly_ ? spool / session : (spool - session) / session);
}

// Items.

int Config::findItemLocked(const String& name) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), name,
                             [](const ConfigItem& item, const String& n) {
                               return item.name.compareIgnoreCase(n.c_str()) < 0;
                             });
  if (it == items_.end() || it->name.compareIgnoreCase(name.c_str()) != 0) return -1;
  return static_cast<int>(it - items_.begin());
}

const ConfigItem& Config::itemLocked(const String& name) const {
  int index = findItemLocked(name);
  if (index < 0) throw Exception(emptyString + name + " does not exist");
  return items_[static_cast<size_t>(index)];
}

int Config::findItem(const String& name) const {
  ReaderLock lock(mutex_);
  return findItemLocked(name);
}

void Config::addItem(const ConfigItem& item) {
  WriterLock lock(mutex_);
  if (findItemLocked(item.name) >= 0) throw Exception(emptyString + item.name + " already exists");
  if (static_cast<int>(items_.size()) >= kMaxItems) throw Exception("too many items");
  auto at = std::lower_bound(
      items_.begin(), items_.end(), item.name,
      [](const ConfigItem& i, const String& n) { return i.name.compareIgnoreCase(n.c_str()) < 0; });
  items_.insert(at, item);
}

ConfigItem Config::getItem(const String& name) const {
  ReaderLock lock(mutex_);
  return itemLocked(name);
}

std::vector<ConfigItem> Config::items() const { return get(&Config::items_); }

String Config::getActiveValue(const String& name) const {
  ReaderLock lock(mutex_);
  const ConfigValue& v = itemLocked(name).activeValue;
  if (!std::holds_alternative<String>(v)) throw Exception("invalid item in getActiveValue");
  return std::get<String>(v);
}

bool Config::getActiveBoolean(const String& name) const {
  ReaderLock lock(mutex_);
  const ConfigValue& v = itemLocked(name).activeValue;
  if (!std::holds_alternative<Boolean>(v)) throw Exception("invalid item in getActiveBoolean");
  return std::get<Boolean>(v).value;
}

int32_t Config::getActiveInt(const String& name) const {
  ReaderLock lock(mutex_);
  const ConfigValue& v = itemLocked(name).activeValue;
  if (!std::holds_alternative<Integer>(v)) throw Exception("invalid item in getActiveInt");
  return std::get<Integer>(v).value;
}

String Config::getConfigValue(const String& name) const {
  ReaderLock lock(mutex_);
  const ConfigValue& v = itemLocked(name).configValue;
  if (!std::holds_alternative<String>(v)) throw Exception("invalid item in getConfigValue");
  return std::get<String>(v);
}

String Config::getDefaultValue(const String& name) const {
  ReaderLock lock(mutex_);
  const ConfigValue& v = itemLocked(name).defaultValue;
  if (!std::holds_alternative<String>(v)) throw Exception("invalid item in getDefaultValue");
  return std::get<String>(v);
}

void Config::setActiveValue(const String& name, const ConfigValue& value) {
  WriterLock lock(mutex_);
  int index = findItemLocked(name);
  if (index < 0) throw Exception(emptyString + name + " does not exist");
  ConfigItem& item = items_[static_cast<size_t>(index)];
  if (item.activeValue.index() != value.index()) {
    throw Exception("invalid item in setActiveValue");
  }
  item.activeValue = value;
  item.isDefault = false;
}

// Items read outside the configuration.

String Config::cdrdaoPath() const { return getActiveValue("cdrdaoPath"); }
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
bool Config::gracetimeIsDefault() const {
  ReaderLock lock(mutex_);
  return itemLocked("gracetime").isDefault;
}
bool Config::maxVerifySpeedIsDefault() const {
  ReaderLock lock(mutex_);
  return itemLocked("maxVerifySpeed").isDefault;
}

// Accessors.

std::optional<Exception> Config::configError() const { return get(&Config::configError_); }
bool Config::fileRead() const { return get(&Config::fileRead_); }
String Config::configFileDistrust() const {
  ReaderLock lock(mutex_);
  return trust_.distrust();
}
FileTrust Config::fileTrust() const { return get(&Config::trust_); }
String Config::cdrecordVersion() const { return toolVersions().cdrecord; }
String Config::mkisofsVersion() const { return toolVersions().mkisofs; }
String Config::mpg123Version() const { return toolVersions().mpg123; }
String Config::ogg123Version() const { return toolVersions().ogg123; }
String Config::soxVersion() const { return toolVersions().sox; }
ToolVersions Config::toolVersions() const { return get(&Config::toolVersions_); }
void Config::setToolVersion(String ToolVersions::*field, const String& version) {
  WriterLock lock(mutex_);
  toolVersions_.*field = version;
}

DeviceTables Config::devices() const { return get(&Config::devices_); }
void Config::setDevices(const DeviceTables& tables) { set(&Config::devices_, tables); }
std::vector<String> Config::readers() const {
  ReaderLock lock(mutex_);
  return devices_.readers;
}
std::vector<String> Config::writers() const {
  ReaderLock lock(mutex_);
  return devices_.writers;
}
int Config::readerCount() const {
  ReaderLock lock(mutex_);
  return static_cast<int>(devices_.readers.size());
}
int Config::writerCount() const {
  ReaderLock lock(mutex_);
  return static_cast<int>(devices_.writers.size());
}
String Config::writerType(int index) const {
  ReaderLock lock(mutex_);
  const std::vector<String>& types = devices_.writerTypes;
  if (index < 0 || static_cast<size_t>(index) >= types.size() ||
      types[static_cast<size_t>(index)].empty()) {
    return String("unknown");
  }
  return types[static_cast<size_t>(index)];
}

bool Config::anonymousUse() const { return get(&Config::anonymousUse_); }
bool Config::burnProof() const { return get(&Config::burnProof_); }
String Config::cdrdaoArgs() const { return get(&Config::cdrdaoArgs_); }
String Config::cdrecordArgs() const { return get(&Config::cdrecordArgs_); }
bool Config::copySupport() const { return get(&Config::copySupport_); }
String Config::debug() const { return String(debugKeys()); }
String Config::defaultFilesDir() const { return get(&Config::defaultFilesDir_); }
int32_t Config::defaultSpeed() const { return get(&Config::defaultSpeed_); }
bool Config::ejectOnDone() const { return get(&Config::ejectOnDone_); }
bool Config::ejectOnReservation() const { return get(&Config::ejectOnReservation_); }
std::optional<String> Config::eMailOnError() const { return get(&Config::eMailOnError_); }
bool Config::exportArchive() const { return get(&Config::exportArchive_); }
gid_t Config::gid() const { return get(&Config::gid_); }
String Config::group() const { return get(&Config::group_); }
String Config::homeDir() const { return get(&Config::homeDir_); }
bool Config::imageOnTheFly() const { return get(&Config::imageOnTheFly_); }
bool Config::laser() const { return get(&Config::laser_); }
std::string Config::logDir() const {
  MutexLock lock(logMutex_);
  return logDir_;
}
int Config::logLevel() const { return logLevel_.load(); }
std::string Config::debugKeys() const {
  MutexLock lock(logMutex_);
  return debug_;
}
bool Config::hasDebugKeys() const { return hasDebugKeys_.load(std::memory_order_relaxed); }
std::optional<String> Config::logoURL() const { return get(&Config::logoURL_); }
std::optional<String> Config::listenAddress() const { return get(&Config::listenAddress_); }
int32_t Config::maxCopies() const { return get(&Config::maxCopies_); }
int32_t Config::maxMBytesInSpoolDir() const { return get(&Config::maxMBytesInSpoolDir_); }
int32_t Config::maxMBytesPerSession() const { return get(&Config::maxMBytesPerSession_); }
int32_t Config::maxOpenConnections() const { return get(&Config::maxOpenConnections_); }
int32_t Config::maxOpenSessions() const { return get(&Config::maxOpenSessions_); }
int32_t Config::maxSpeed() const { return get(&Config::maxSpeed_); }
String Config::mkisofsArgs() const { return get(&Config::mkisofsArgs_); }
bool Config::MP3decoding() const { return get(&Config::MP3decoding_); }
String Config::organization() const { return get(&Config::organization_); }
bool Config::removeSessions() const { return get(&Config::removeSessions_); }
int32_t Config::reservedMBytes() const { return get(&Config::reservedMBytes_); }
bool Config::showUsers() const { return get(&Config::showUsers_); }
String Config::spoolDir() const { return get(&Config::spoolDir_); }
uint16_t Config::statusPortNo() const { return get(&Config::statusPortNo_); }
uid_t Config::uid() const { return get(&Config::uid_); }
String Config::user() const { return get(&Config::user_); }
bool Config::verify() const { return get(&Config::verify_); }
int32_t Config::waitForCD() const { return get(&Config::waitForCD_); }
