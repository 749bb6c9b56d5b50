// The files Config writes when they are missing, and the configuration page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/Config.h"
#include "core/Log.h"
#include "core/PrintWriter.h"

namespace {

// Placeholders of the commented examples; the domain is reserved for examples.
constexpr const char* kMailExample = "kilnhost-admin@example.org";
constexpr const char* kLogoExample = "http://www.example.org/logo.jpg";

// Appends sections and "key=value" lines (text mode) or "key = value<br>" lines (HTML mode).
class SectionWriter {
 public:
  SectionWriter(std::string& text, bool html) : text_(text), html_(html) {}

  void section(const char* title) {
    if (html_) {
      text_.append("<h2>").append(title).append("</h2>\n");
    } else {
      text_.append("\n").append(title).append("\n\n");
    }
  }
  void entry(const char* key, std::string_view value) {
    text_.append(key).append(html_ ? " = " : "=").append(value).append(html_ ? "<br>\n" : "\n");
  }
  void flag(const char* key, bool value) { entry(key, value ? "true" : "false"); }
  void number(const char* key, int64_t value) { entry(key, std::to_string(value)); }
  /// The key when the value is set, else the key commented out with an example value.
  void optional(const char* key, const std::optional<String>& value, const char* example) {
    if (value) {
      entry(key, value->view());
    } else {
      entry((std::string("#") + key).c_str(), example);
    }
  }
  /// On the page only: a line of explanation under the entry before it.
  void note(const char* text) {
    if (html_) text_.append("<i>").append(text).append("</i><br>\n");
  }
  bool html() const { return html_; }

 private:
  std::string& text_;
  bool html_;
};

std::string joinDevices(const std::vector<String>& list) {
  if (list.empty()) return "auto";
  std::string joined;
  for (const String& entry : list) {
    if (!joined.empty()) joined += ";";
    joined += entry.str();
  }
  return joined;
}

// Owns a descriptor opened for writing one generated file. The files lie in the
// configuration directory, which belongs to the configured user, and the first read runs as
// root: the file is only ever written where it lies, never through a link planted there.
class OutputFile {
 public:
  OutputFile(const String& path, mode_t mode) {
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    fd_ = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
    if (fd_ < 0 && errno == EEXIST) {
      // An empty file is written again; only a plain file with no other name.
      fd_ = ::open(path.c_str(), flags);
      struct stat st;
      if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
                       ::ftruncate(fd_, 0) != 0)) {
        ::close(fd_);
        fd_ = -1;
        refused_ = "not a plain file";
      }
    }
    if (fd_ < 0 && refused_ == nullptr && errno == ELOOP) refused_ = "a symbolic link";
  }
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  bool isOpen() const { return fd_ >= 0; }
  /// Why an existing entry was not written ("a symbolic link", "not a plain file"), or null.
  const char* refused() const { return refused_; }
  /// Writes `text`; a failed write is traced to `log`.
  void write(Log& log, const std::string& text) {
    PrintWriter writer(log, fd_);
    writer.print(String(text));
    writer.close();
  }

 private:
  int fd_ = -1;
  const char* refused_ = nullptr;
};

// "can't create <what>", with the reason when something else stands at the path.
[[noreturn]] void cannotCreate(const OutputFile& file, const std::string& what) {
  if (file.refused() != nullptr) {
    throw Exception(String("can't create " + what + ": " + file.refused()));
  }
  throw Exception(String("can't create " + what));
}

}  // namespace

void Config::writeSections(std::string& text, bool html) const {
  // The log settings live apart from the other values (see the class comment).
  const std::string logDirectory = logDir();
  const int32_t level = logLevel();
  SectionWriter out(text, html);
  const std::shared_ptr<const ConfigValues> snapshot = values();
  const ConfigValues& v = *snapshot;
  // The page shows the values in force. The file gets the configured values of the items,
  // because the checks replace them by what they resolved (a program's full path, its
  // "-dummy" variant), which must not be fed back as the configured name.
  auto item = [&](const char* name) {
    const ConfigItem& i = v.item(String(name));
    out.entry(name, valueText(html ? i.activeValue : i.configValue).view());
  };

  out.section("# 1. Features");
  item("audioCDSupport");
  out.flag("burnProof", v.burnProof);
  item("cdrdao");
  out.flag("copySupport", v.copySupport);
  out.flag("imageOnTheFly", v.imageOnTheFly);
  out.flag("laser", v.laser);
  out.flag("MP3decoding", v.MP3decoding);
  item("simulation");
  out.flag("verify", v.verify);

  out.section("# 2. Server");
  if (!html) {
    out.entry("group", v.group.view());
    out.entry("user", v.user.view());
  }
  item("portNo");
  out.optional("listenAddress", v.listenAddress, "127.0.0.1");
  if (out.html()) out.note("the one IPv4 address the ports listen on; unset: every local address");
  out.number("statusPortNo", v.statusPortNo);
  out.number("maxOpenConnections", v.maxOpenConnections);
  item("idleTimeout");
  if (out.html()) {
    out.note(
        "seconds a native client may go without a command while no job of its runs or "
        "waits before it is closed; 0: never");
  }
  out.optional("tlsCertificate", v.tlsCertificate, "/etc/Kilnhost/tls/fullchain.pem");
  out.optional("tlsKey", v.tlsKey, "/etc/Kilnhost/tls/privkey.pem");
  if (out.html()) {
    out.note(
        "PEM files of the certificate (with its chain) and its private key: with both, the "
        "ports speak TLS too; the key is read at start-up and must be root's, mode 0600 or "
        "0640");
  }
  out.flag("requireTLS", v.requireTLS);
  if (out.html()) out.note("passwords and the browser client only over TLS");

  out.section("# 3. Directories");
  item("exportDir");
  out.entry("homeDir", v.homeDir.view());
  out.entry("logDir", logDirectory);
  out.entry("spoolDir", v.spoolDir.view());

  out.section("# 4. Cache");
  out.number("maxMBytesInSpoolDir", v.maxMBytesInSpoolDir);
  out.number("maxMBytesPerSession", v.maxMBytesPerSession);
  out.entry("maxOpenSessions", "auto");
  out.number("reservedMBytes", v.reservedMBytes);

  out.section("# 5. CD-ROM(s) and CD-writer(s)");
  out.entry("CDROMs", joinDevices(v.devices.readers));
  out.entry("CDwriters", joinDevices(v.devices.writers));
  out.number("defaultSpeed", v.defaultSpeed);
  out.number("maxSpeed", v.maxSpeed);

  out.section("# 6. Programs");
  item("cdrdaoPath");
  item("cdrecordPath");
  const ConfigValue& dvd = v.item(String("DVDSupport")).activeValue;
  if (std::holds_alternative<Boolean>(dvd) && std::get<Boolean>(dvd).value) {
    item("DVDplusRW_formatPath");
    item("growisofsPath");
  }
  item("mkisofsPath");
  item("mpg123Path");
  item("ogg123Path");
  item("soxPath");

  out.section("# 7. Options");
  out.flag("anonymousUse", v.anonymousUse);
  out.entry("cdrecordArgs", v.cdrecordArgs.view());
  out.entry("#debug", "Process,Server::noDisc()");
  out.entry("#defaultFilesDir", "/etc/Kilnhost/default_files");
  out.flag("ejectOnDone", v.ejectOnDone);
  out.flag("ejectOnReservation", v.ejectOnReservation);
  out.optional("eMailOnError", v.eMailOnError, kMailExample);
  out.number("logLevel", level);
  out.optional("logoURL", v.logoURL, kLogoExample);
  out.number("maxCopies", v.maxCopies);
  out.entry("organization", v.organization.view());
  out.flag("removeSessions", v.removeSessions);
  out.flag("showUsers", v.showUsers);
  // Not in the generated file (it keeps the items it always had), but on the page: clients
  // tell their users when names will lose their accents.
  if (out.html()) item("useUTF8");
  out.number("waitForCD", v.waitForCD);
}

void Config::createConfigFile() const {
  std::string text = "# Configuration of Kilnhost\n# See config.html for details\n\n";
  writeSections(text, false);
  OutputFile file(configFile_, 0644);
  if (!file.isOpen()) cannotCreate(file, "configFile " + configFile_.str());
  file.write(log_, text);
}

String Config::toHTML() const {
  std::string text =
      "<html>\n<head><title>Configuration of Kilnhost</title></head><body>\n\n"
      "<h1># Configuration of Kilnhost</h1>\n\n";
  writeSections(text, true);
  text += "</body>\n</html>\n";
  return String(text);
}

void Config::createGreeting() const {
  OutputFile file(greetingFile_, 0666);
  if (!file.isOpen()) cannotCreate(file, greetingFile_.str());
  file.write(log_,
             "Welcome to Kilnhost.\n\nThis is the contents of " + greetingFile_.str() + ".\n");
}

void Config::createWaitForCD() const {
  OutputFile file(waitForCDFile_, 0666);
  if (!file.isOpen()) cannotCreate(file, waitForCDFile_.str());
  file.write(
      log_,
      "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
      "Please insert a CD-R(W) and wait until it is ejected!\n"
      "\n"
      "This is the contents of " +
          waitForCDFile_.str() + ".\n");
}
