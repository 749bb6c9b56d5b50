// All settings of the server: the table of items, the plain keys, the device lists and the
// paths derived from where the configuration file lives.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "config/ConfigItem.h"
#include "config/FileTrust.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Mutex.h"
#include "core/String.h"

/// What is known of the drives: the configured addresses and what autodetection and the
/// writer inquiry found. Index i of every writer list belongs to writer i.
struct DeviceTables {
  /// SCSI addresses "bus,target,lun" of the readers (key "CDROMs").
  std::vector<String> readers;
  /// Product name of each reader.
  std::vector<String> readerNames;
  std::vector<String> readerRawDevices;
  /// SCSI addresses of the writers (key "CDwriters").
  std::vector<String> writers;
  /// "vendor product revision" of each writer from the inquiry.
  std::vector<String> writerTypes;
  /// Whether the inquiry of each writer succeeded.
  std::vector<bool> writerInquired;
  std::vector<String> writerRawDevices;
  /// "<spoolDir>/cdimage<i>.iso" of each writer.
  std::vector<String> imageFiles;
};

/// A log record made before the log is open, for the caller to write once it is.
struct PendingRecord {
  int level;
  String message;
};

/// The versions the tool checks found, for the about page. A tool not checked yet shows its
/// initial text ("cdrecord", "mkisofs", empty for the others).
struct ToolVersions {
  String cdrecord{"cdrecord"};
  String mkisofs{"mkisofs"};
  String mpg123;
  String ogg123;
  String sox;
  /// "major.minor" of growisofs; empty until DVD support checked it.
  String growisofs;
};

/// All values of the configuration at one moment. A read or reload fills a copy of the
/// values in force and puts it in their place at its end, so that a reader holding one
/// snapshot never sees values of two reads.
struct ConfigValues {
  /// Index of the item in `items` (case-insensitive), or -1.
  int find(const String& name) const;
  /// The item; "<name> does not exist" for an unknown name.
  const ConfigItem& item(const String& name) const;

  ToolVersions toolVersions;
  std::optional<Exception> configError;
  /// Set by each read that opens the file: whether root may follow it, and the records of
  /// what it was therefore not allowed to decide.
  FileTrust trust;
  bool fileRead = false;
  DeviceTables devices;

  bool anonymousUse = true;
  bool burnProof = false;
  String cdrdaoArgs{"--source-driver generic-mmc-raw --driver generic-mmc"};
  String cdrecordArgs;
  bool copySupport = true;
  String defaultFilesDir{"/etc/Kilnhost/default_files"};
  int32_t defaultSpeed = 4;
  bool ejectOnDone = true;
  bool ejectOnReservation = true;
  std::optional<String> eMailOnError;
  bool exportArchive = true;
  gid_t gid = 0;
  String group{"cdwriter"};
  String homeDir{"/home/Kilnhost"};
  bool imageOnTheFly = true;
  bool laser = true;
  std::optional<String> logoURL;
  std::optional<String> listenAddress;
  bool requireTLS = false;
  std::optional<String> tlsCertificate;
  std::optional<String> tlsKey;
  int32_t maxCopies = 10;
  int32_t maxMBytesInSpoolDir = 1600;
  int32_t maxMBytesPerSession = 800;
  int32_t maxOpenConnections = 10;
  int32_t maxOpenSessions = 0;
  int32_t maxSpeed = 8;
  String mkisofsArgs;
  bool MP3decoding = true;
  String organization{"unknown"};
  bool removeSessions = false;
  int32_t reservedMBytes = 10;
  bool showUsers = true;
  String spoolDir{"/var/spool/Kilnhost"};
  uint16_t statusPortNo = 0;
  uid_t uid = 0;
  String user{"cdwriter"};
  bool verify = true;
  int32_t waitForCD = 10;

  /// The items, sorted by name, case-insensitive.
  std::vector<ConfigItem> items;
};

/// The configuration of the server, built once and shared by every thread.
///
/// Construction only sets the defaults and derives the paths; `initialize` looks up the
/// user and group and reads the file. `reload` re-reads and re-checks on any thread.
///
/// Thread safety. The values are one immutable snapshot (`ConfigValues`) behind a
/// shared_ptr: an accessor takes the pointer under `snapshotMutex_` and reads the snapshot
/// without a lock, so a reader never waits for a read of the file. Whole reads and reloads
/// are serialised by `reloadMutex_`; each fills a copy of the values in force (the checks of
/// a reload included) and puts it in their place at its end, so a reader sees the values
/// before the reload or after it, never a mix. A change outside a read (a test's, or
/// `setDevices` from another thread) copies the values, changes the copy and puts it in
/// force, under `reloadMutex_`. The three values the log asks for on every record
/// (`logLevel`, `logDir`, `debug`) are kept apart, in an atomic and under `logMutex_`, and
/// change as the read meets their lines.
class Config : public LogSettings {
 public:
  /// Most items in the table.
  static constexpr int kMaxItems = 100;
  /// Most readers and most writers.
  static constexpr int kMaxDevices = 10;

  /// Where the daemon's configuration file is when "KilnhostConfig" names none.
  static constexpr const char* kDefaultFile = "/etc/Kilnhost/config";

  /// Defaults, the paths derived from `configFile` (the accounts, greeting and wait-for-disc
  /// files beside it) and the items. Reads no file and no environment. What the reads, the
  /// reloads and the checks report goes to `log` (not owned, outlives the configuration).
  Config(Log& log, const String& configFile);
  ~Config() override;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  /// Looks up `group` and `user` (falling back to the group and user of id 0 when unknown),
  /// then reads the file; an exception of the read becomes `configError`. Called once by
  /// `main` before anything else reads the configuration.
  void initialize();
  /// Writes the configuration file, the greeting and the wait-for-disc text when one is
  /// missing or empty, then applies every line of the file. An assignment that fails does
  /// not stop the read; the first failure is logged and thrown, composed as
  /// "error in <file>: line <n>: \"<key>=<value>\": <message>", after the last line.
  /// Throws "can't open configFile <path>" when the file cannot be opened.
  void read();
  /// Whether the last read opened the file and went through its lines (a line in error
  /// included); false when the file could not be created or opened, or was no plain file
  /// of one name, and the values are the earlier ones (the built-in ones at the first read).
  bool fileRead() const;
  /// Why the last read as root found the file not root's alone ("configFile <path> is owned
  /// by uid <n> with mode <m>, which not only root can change"), or empty. Such a file
  /// decides nothing that root does at start-up.
  String configFileDistrust() const;
  /// A copy of the last read's trust of the file, with the records of what it was refused.
  FileTrust fileTrust() const;
  /// Re-reads the file and re-checks the environment; the first failure becomes
  /// `configError` and ends the reload. Never throws.
  void reload();
  /// Makes this object the source of its log's level, directory and debug keys, until it
  /// is destroyed.
  void attachLog();
  /// Checks of the environment, run by `reload` after the directory checks and before
  /// `maxOpenSessions` is computed: program resolution, permission and tool checks, device
  /// autodetection (the daemon installs `EnvironmentChecks`, EnvironmentChecks.h). What they
  /// throw becomes `configError`; none set means no checks. They run while the reload holds
  /// `reloadMutex_`, so they must not call `read` or `reload`.
  using EnvironmentCheck = std::function<void(Config&)>;
  /// Installs the checks; called once, before the first reload.
  void setEnvironmentChecks(EnvironmentCheck checks) EXCLUDES(reloadMutex_);

  // Items. Unknown names fail with "<name> does not exist".

  /// Active value of a text item; else "invalid item in getActiveValue".
  String getActiveValue(const String& name) const;
  /// Active value of a flag item; else "invalid item in getActiveBoolean".
  bool getActiveBoolean(const String& name) const;
  /// Active value of a number item; else "invalid item in getActiveInt".
  int32_t getActiveInt(const String& name) const;
  /// The file's value of a text item; else "invalid item in getConfigValue".
  String getConfigValue(const String& name) const;
  /// The built-in default of a text item; else "invalid item in getDefaultValue".
  String getDefaultValue(const String& name) const;
  /// Replaces the active value of an item (the checks' resolved paths and confirmed values)
  /// and clears its `isDefault`; a value of another type fails with
  /// "invalid item in setActiveValue".
  void setActiveValue(const String& name, const ConfigValue& value);
  /// Index of the item in the name-ordered table (case-insensitive), or -1.
  int findItem(const String& name) const;
  /// Inserts in name order; a second item of a name fails with "<name> already exists", a
  /// full table with "too many items".
  void addItem(const ConfigItem& item);
  /// A copy of one item.
  ConfigItem getItem(const String& name) const;
  /// A copy of the table, in name order.
  std::vector<ConfigItem> items() const;

  // Items read outside the configuration, each by the accessor named like it: the active
  // value, as `getActiveValue` and the others give it.

  String cdrdaoPath() const;
  String cdrecordPath() const;
  String DVDplusRW_formatPath() const;
  /// The directory `getFile` and the export commands serve from.
  String exportDir() const;
  /// The built-in `exportDir`, which stays readable when the file names another.
  String defaultExportDir() const;
  String growisofsPath() const;
  String mkisofsPath() const;
  String mpg123Path() const;
  String ogg123Path() const;
  String overburnSupportArgs() const;
  String setSchedulerPath() const;
  String soxPath() const;
  String verifyPath() const;
  bool audioCDSupport() const;
  bool cdrdao() const;
  bool DVDSupport() const;
  bool overburnSupport() const;
  bool simulation() const;
  bool useUTF8() const;
  int32_t gracetime() const;
  /// Whether `gracetime` is still the built-in value, neither set in the file nor confirmed
  /// by the check of cdrecord: the writing runs then pass no "gracetime=".
  bool gracetimeIsDefault() const;
  int32_t idleTimeout() const;
  int32_t maxVerifySpeed() const;
  /// Whether `maxVerifySpeed` is the built-in value: the verify program is then given none.
  bool maxVerifySpeedIsDefault() const;
  int32_t portNo() const;
  /// One of the program accessors above, for code that picks the program at run time.
  using ProgramPath = String (Config::*)() const;

  // Generated files.

  /// Appends the sections with their entries to `text`: "key=value" lines in text
  /// mode, "key = value<br>" lines without user and group in HTML mode.
  void writeSections(std::string& text, bool html) const;
  /// Writes the configuration file from the current values; "can't create configFile <path>".
  void createConfigFile() const;
  /// The configuration page.
  String toHTML() const;
  /// Writes the greeting text; "can't create <path>".
  void createGreeting() const;
  /// Writes the wait-for-disc text with its placeholders; "can't create <path>".
  void createWaitForCD() const;

  // Paths, fixed at construction.

  /// Path of the configuration file up to and including its last "/", or empty.
  const String& configDir() const { return configDir_; }
  const String& configFile() const { return configFile_; }
  const String& accountsFile() const { return accountsFile_; }
  const String& greetingFile() const { return greetingFile_; }
  const String& waitForCDFile() const { return waitForCDFile_; }

  /// The values in force, all at once; a reader that needs several values consistent with
  /// each other takes one snapshot. On the thread of a read or reload in progress (its
  /// environment checks), the values that read is filling.
  std::shared_ptr<const ConfigValues> values() const EXCLUDES(snapshotMutex_);

  /// The error of the last read or reload, or none.
  std::optional<Exception> configError() const;

  // Versions found by the tool checks ("cdrecord" and "mkisofs" before the first check).
  String cdrecordVersion() const;
  String mkisofsVersion() const;
  String mpg123Version() const;
  String ogg123Version() const;
  String soxVersion() const;
  /// All versions at once, as the about page shows them.
  ToolVersions toolVersions() const;
  /// Keeps the version a tool check found (`field` one of those of `ToolVersions`).
  void setToolVersion(String ToolVersions::*field, const String& version);
  /// Name of group `id`, or its number as text when it has no name.
  static String groupNameOf(gid_t id);

  // Drives.

  /// A copy of all device tables.
  DeviceTables devices() const;
  /// Replaces the device tables (autodetection and inquiry).
  void setDevices(const DeviceTables& tables);
  std::vector<String> readers() const;
  std::vector<String> writers() const;
  int readerCount() const;
  int writerCount() const;
  /// Type of writer `index`, "unknown" until the inquiry told it.
  String writerType(int index) const;

  // Plain keys, each read by the accessor named like its key.

  bool anonymousUse() const;
  bool burnProof() const;
  String cdrdaoArgs() const;
  String cdrecordArgs() const;
  bool copySupport() const;
  /// Debug keys of the log.
  String debug() const;
  String defaultFilesDir() const;
  int32_t defaultSpeed() const;
  bool ejectOnDone() const;
  bool ejectOnReservation() const;
  /// Address for failure mails; none while unset.
  std::optional<String> eMailOnError() const;
  bool exportArchive() const;
  gid_t gid() const;
  String group() const;
  String homeDir() const;
  bool imageOnTheFly() const;
  bool laser() const;
  /// LogSettings: the directory of the log and the statistics files.
  std::string logDir() const override;
  /// LogSettings: the highest log level written.
  int logLevel() const override;
  /// LogSettings: same as `debug`.
  std::string debugKeys() const override;
  /// LogSettings: whether `debug` is set, without a lock.
  bool hasDebugKeys() const override;
  /// Logo of the web pages; none while unset.
  std::optional<String> logoURL() const;
  /// The IPv4 address the ports listen on (key "listenAddress"); unset: all local addresses.
  std::optional<String> listenAddress() const;
  /// The PEM files of the ports' TLS: the certificate (its chain after it) and its private
  /// key; the ports speak TLS only while both are set.
  std::optional<String> tlsCertificate() const;
  std::optional<String> tlsKey() const;
  /// Passwords (login, newAccount, changePassword) and the browser client's WebSocket only
  /// over TLS.
  bool requireTLS() const;
  int32_t maxCopies() const;
  int32_t maxMBytesInSpoolDir() const;
  int32_t maxMBytesPerSession() const;
  int32_t maxOpenConnections() const;
  /// 0 until a reload has computed it from the spool sizes ("auto").
  int32_t maxOpenSessions() const;
  int32_t maxSpeed() const;
  String mkisofsArgs() const;
  bool MP3decoding() const;
  String organization() const;
  bool removeSessions() const;
  /// Never below 10.
  int32_t reservedMBytes() const;
  bool showUsers() const;
  String spoolDir() const;
  uint16_t statusPortNo() const;
  uid_t uid() const;
  String user() const;
  bool verify() const;
  int32_t waitForCD() const;

 private:
  /// Makes the draft from the values in force: this thread's reads and changes go to it
  /// until `publishDraft` puts it in force.
  void beginDraft() REQUIRES(reloadMutex_);
  void publishDraft() REQUIRES(reloadMutex_);
  /// Whether this thread is filling the draft.
  bool drafting() const;
  /// The draft; only while this thread fills it.
  ConfigValues& drafted() const;
  /// Applies `change` to the draft when this thread fills one; else to a copy of the values
  /// in force, which then replaces them.
  void update(const std::function<void(ConfigValues&)>& change) EXCLUDES(snapshotMutex_);
  /// Gives up the root ids a distrusted file would otherwise leave the daemon with.
  static void fallBackFromRoot(ConfigValues& values);

  void readLocked() REQUIRES(reloadMutex_);
  void assign(const String& key, const String& value, int lineNo, std::vector<String>& readers,
              std::vector<String>& writers);
  bool assignPlain(const String& key, const String& value);
  void computeMaxOpenSessions();
  /// The value `field` of the values in force (of the draft on the thread filling it).
  template <typename T>
  T get(T ConfigValues::*field) const {
    return (*values()).*field;
  }
  /// Replaces the value `field`.
  template <typename T>
  void set(T ConfigValues::*field, const std::type_identity_t<T>& value) {
    update([&](ConfigValues& v) { v.*field = value; });
  }

  Log& log_;
  const String configFile_;
  const String configDir_;
  const String accountsFile_;
  const String greetingFile_;
  const String waitForCDFile_;

  /// Serialises whole reads and reloads.
  Mutex reloadMutex_ ACQUIRED_BEFORE(snapshotMutex_);
  EnvironmentCheck environmentChecks_ GUARDED_BY(reloadMutex_);

  /// Guards `current_`; held only to take or replace the pointer.
  mutable Mutex snapshotMutex_;
  /// The values in force.
  std::shared_ptr<const ConfigValues> current_ GUARDED_BY(snapshotMutex_);
  /// The values a read or reload is filling, and the thread doing so (which holds
  /// `reloadMutex_`). Only that thread touches `draft_`: its reads and changes, those of
  /// the environment checks included, go to the draft until the read puts it in force.
  std::shared_ptr<ConfigValues> draft_;
  std::atomic<std::thread::id> drafter_{};

  /// The log settings, readable without `mutex_`.
  std::atomic<int32_t> logLevel_{1};
  mutable Mutex logMutex_;
  std::string logDir_ GUARDED_BY(logMutex_) = "/var/log/Kilnhost";
  std::string debug_ GUARDED_BY(logMutex_);
  std::atomic<bool> hasDebugKeys_{false};  // !debug_.empty()

  bool logAttached_ = false;
};
