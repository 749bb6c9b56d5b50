// Config::reload: its checks, the stored error, the automatic session count, the log
// records, and reads on other threads while it runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ConfigTestSupport.h"
#include "config/Config.h"
#include "config/ProgramPreparation.h"
#include "core/Log.h"

namespace {

using configtest::ConfigDirTest;

// The fixture gives every test an existing home, log and spool directory under the temporary
// directory and a base text naming them, so a reload fails only through what the test itself adds,
// removes or rewrites. Tests build a Config on the file, call initialize() and then mostly
// reload(), and read the outcome back from the Config, because a failed reload stores its error
// instead of throwing it.
class ConfigReloadTest : public ConfigDirTest {
 protected:
  void SetUp() override {
    ConfigDirTest::SetUp();
    // This must follow the base SetUp, which sets dir. A directory that already exists is no error
    // for create_directory, so tests may repeat the call.
    for (const char* d : {"/home", "/log", "/spool"}) std::filesystem::create_directory(dir + d);
  }

  /// Lines that pass the reload's own checks: the process's user and group, existing
  /// directories.
  std::string base() const {
    return "user=" + configtest::userNameOf(::geteuid()) +
           "\ngroup=" + configtest::groupNameOf(::getegid()) + "\nhomeDir=" + dir +
           "/home\nlogDir=" + dir + "/log\nspoolDir=" + dir + "/spool\n";
  }

  std::unique_ptr<Config> reloaded(const std::string& extra) {
    auto config = configWith(base() + extra);
    config->initialize();
    config->reload();
    return config;
  }

  // An empty result means no stored error, so comparing with "" checks success and prints the
  // message when the check fails.
  static std::string errorOf(const Config& config) {
    auto error = config.configError();
    return error ? error->message.str() : "";
  }
};

TEST_F(ConfigReloadTest, CleanReloadHasNoError) {
  auto config = reloaded("maxCopies=4\n");
  EXPECT_EQ(errorOf(*config), "");
  EXPECT_EQ(config->maxCopies(), 4);
}

struct SessionCase {
  const char* lines;
  int32_t maxOpenSessions;
  int32_t maxMBytesPerSession;
};

TEST_F(ConfigReloadTest, ComputesAutomaticSessionCount) {
  // The numbers follow from the spool room divided by the session size. With 5000 MB and 800 per
  // session six fit, and imageOnTheFly=false takes one place for the image, which leaves 5. When
  // the room is too small the session shrinks instead: 500 MB give one session of 500, and 1000 MB
  // shared by a session and its image also give 500. The value 0 and any letter case of "auto" ask
  // for the computation, while a plain 5 is kept as it is.
  const SessionCase cases[] = {
      {"maxOpenSessions=AUTO\n", 2, 800},
      {"maxOpenSessions=auto\nimageOnTheFly=false\n", 1, 800},
      {"maxOpenSessions=0\nmaxMBytesInSpoolDir=500\n", 1, 500},
      {"maxOpenSessions=auto\nimageOnTheFly=false\nmaxMBytesInSpoolDir=1000\n", 1, 500},
      {"maxOpenSessions=auto\nimageOnTheFly=false\nmaxMBytesInSpoolDir=5000\n", 5, 800},
      {"maxOpenSessions=5\n", 5, 800},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.lines);
    // Each case needs its own Config, because values a reload has computed stay in force in the
    // object and would carry over into the next case.
    auto config = reloaded(c.lines);
    EXPECT_EQ(errorOf(*config), "");
    EXPECT_EQ(config->maxOpenSessions(), c.maxOpenSessions);
    EXPECT_EQ(config->maxMBytesPerSession(), c.maxMBytesPerSession);
  }
}

TEST_F(ConfigReloadTest, SessionCountWithoutRoomIsAnError) {
  // None of these lines sets maxOpenSessions, so its default, the automatic count, applies. A
  // session size of 0 gives nothing to divide by, 1 MB cannot be split between a session and its
  // image, and a spool limit of 0 holds nothing.
  const char* cases[] = {"maxMBytesPerSession=0\n", "imageOnTheFly=false\nmaxMBytesInSpoolDir=1\n",
                         "maxMBytesInSpoolDir=0\n"};
  for (const char* lines : cases) {
    SCOPED_TRACE(lines);
    auto config = reloaded(lines);
    std::string error = errorOf(*config);
    // rfind with position 0 tests for a prefix, so the rest of the message may change without
    // breaking the test.
    EXPECT_EQ(error.rfind("maxOpenSessions=auto leaves no room for a session", 0), 0u) << error;
    EXPECT_EQ(config->maxOpenSessions(), 0);
  }
}

TEST_F(ConfigReloadTest, SessionCountComputedOnlyWhenFileAsksAgain) {
  auto config = reloaded("");
  ASSERT_EQ(config->maxOpenSessions(), 2);
  // The new limit would hold five sessions of 800 MB, but the file does not mention
  // maxOpenSessions, so the 2 computed earlier counts as the value in force and is kept.
  configtest::writeText(configPath, base() + "maxMBytesInSpoolDir=4000\n");
  config->reload();
  EXPECT_EQ(config->maxOpenSessions(), 2);
  // This text no longer sets maxMBytesInSpoolDir, yet 5 is expected: a setting that disappears
  // from the file keeps its last value, here 4000, and 4000 / 800 is 5.
  configtest::writeText(configPath, base() + "maxOpenSessions=auto\n");
  config->reload();
  EXPECT_EQ(config->maxOpenSessions(), 5);
}

TEST_F(ConfigReloadTest, MissingDirectoriesInOrder) {
  const std::string home = dir + "/home", log = dir + "/log", spool = dir + "/spool";
  // Each case removes one directory fewer from the front, so the message shows which check comes
  // first: with all three gone homeDir is reported, with log and spool gone logDir is.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{home, log, spool}, "homeDir " + home + " does not exist"},
      {{log, spool}, "logDir " + log + " does not exist"},
      {{spool}, "spoolDir " + spool + " does not exist"},
  };
  for (const auto& [missing, message] : cases) {
    SCOPED_TRACE(message);
    // The previous case removed some of these, so all are made again before this case takes its
    // own away.
    for (const char* d : {"/home", "/log", "/spool"}) std::filesystem::create_directory(dir + d);
    for (const std::string& d : missing) std::filesystem::remove(d);
    auto config = reloaded("maxOpenSessions=auto\n");
    EXPECT_EQ(errorOf(*config), message);
    // The directory checks come before the session count is computed, so "auto" is still stored as
    // 0 when they fail.
    EXPECT_EQ(config->maxOpenSessions(), 0);
  }
}

TEST_F(ConfigReloadTest, OtherUserNeedsRestartAsRoot) {
  if (getpwnam("nobody") == nullptr || ::geteuid() == getpwnam("nobody")->pw_uid) {
    GTEST_SKIP() << "needs a user nobody other than the test's";
  }
  // The appended line overrides the user from base(). The group still matches the process, but the
  // message names both.
  auto config = reloaded("user=nobody\n");
  EXPECT_EQ(errorOf(*config),
            "Restart Kilnhost as root (enter /etc/init.d/Kilnhost restart) to set user nobody "
            "and group " +
                configtest::groupNameOf(::getegid()) + "!");
}

TEST_F(ConfigReloadTest, ReadErrorReplacedByNextReload) {
  auto config = reloaded("speed=2\n");
  EXPECT_EQ(errorOf(*config),
            "error in " + configPath + ": line 6: \"speed=2\": use defaultSpeed and maxSpeed");
  configtest::writeText(configPath, base());
  config->reload();
  EXPECT_EQ(errorOf(*config), "");
}

TEST_F(ConfigReloadTest, EnvironmentChecksRunLastAndTheirErrorIsKept) {
  auto config = configWith(base() + "maxOpenSessions=auto\n");
  config->initialize();
  int calls = 0;
  // The callback runs inside reload(), after the directory checks and before the automatic session
  // count, which is why the count still reads 0 here. What it throws is caught by the reload and
  // stored with message and hint.
  config->setEnvironmentChecks([&](Config& c) {
    ++calls;
    // The read and the directory checks are done when the checks run.
    EXPECT_EQ(c.maxOpenSessions(), 0);
    // A value set by the checks must survive their failure: it is expected in force below although
    // the exception follows at once.
    c.setActiveValue("cdrecordPath", String("/usr/bin/cdrecord"));
    Exception e("Cannot find %s.", "/usr/bin/cdrecord");
    e.setHint("hint");
    throw e;
  });
  config->reload();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(config->configError().has_value());
  EXPECT_EQ(config->configError()->message, "Cannot find /usr/bin/cdrecord.");
  EXPECT_EQ(config->configError()->hint, "hint");
  // The reload ended at the failing check.
  EXPECT_EQ(config->maxOpenSessions(), 0);
  EXPECT_EQ(config->getActiveValue("cdrecordPath"), "/usr/bin/cdrecord");

  // Checks are not run when an earlier step failed.
  std::filesystem::remove(dir + "/spool");
  config->reload();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(errorOf(*config), "spoolDir " + dir + "/spool does not exist");
}

TEST_F(ConfigReloadTest, NeverThrowsWhenNothingCanBeWritten) {

  // The parent directory does not exist, so the file can neither be read nor created. initialize()
  // already stores that error, and the reload meets the same one again without throwing.
  Config config{log, String(dir + "/missing/config")};
  config.initialize();
  EXPECT_EQ(errorOf(config), "can't create configFile " + dir + "/missing/config");
  EXPECT_NO_THROW(config.reload());
  EXPECT_EQ(errorOf(config), "can't create configFile " + dir + "/missing/config");
}

TEST_F(ConfigReloadTest, LogsStartAndValuesInForce) {
  auto config = configWith(base() + "logLevel=3\nportNo=2000\n");
  config->initialize();
  // The log takes its directory and level from the attached configuration, so attaching has to
  // come before open().
  config->attachLog();
  log.open(false);
  config->reload();
  log.close();
  // The Config is a local and is destroyed before the fixture's log, so the log must let go of it
  // here.
  log.setSettings(nullptr);

  std::string log = configtest::readText(dir + "/log/log");
  EXPECT_NE(log.find(" L3 Config::reload() started\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" L1 <portNo> <2000>\n"), std::string::npos) << log;
  // cdrecordPath and simulation are not in the file: the reload also records settings that still
  // have their defaults.
  EXPECT_NE(log.find(" L1 <cdrecordPath> <cdrecord>\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" L1 <simulation> <false>\n"), std::string::npos) << log;
}

TEST_F(ConfigReloadTest, ConfigurationErrorIsLogged) {
  auto config = configWith(base());
  config->initialize();
  config->attachLog();
  log.open(false);
  // This clean reload goes into the same log first, so the last check can show that it left no
  // configuration error behind.
  config->reload();
  std::filesystem::remove(dir + "/spool");
  config->reload();
  log.close();
  log.setSettings(nullptr);

  std::string log = configtest::readText(dir + "/log/log");
  EXPECT_NE(log.find(" L1 configuration error: spoolDir " + dir + "/spool does not exist\n"),
            std::string::npos)
      << log;
  // Only a reload that found an error says so.
  EXPECT_EQ(log.find("configuration error"), log.rfind("configuration error")) << log;
}

TEST_F(ConfigReloadTest, LogFollowsConfiguredLevelAndDebugKeys) {
  // No reload follows: initialize() alone has to bring the level and the debug keys into force.
  auto config = configWith(base() + "logLevel=2\ndebug=Process,Server::noDisc()\n");
  config->initialize();
  config->attachLog();
  log.open(false);
  log.log(2, "level two");
  log.log(3, "level three");
  // The numbers keep the two texts apart, since "not traced 2" also contains "traced" but not
  // "traced 1".
  log.debug("Process", "traced %d", 1);
  log.debug("HTTPServer", "not traced %d", 2);
  log.close();
  log.setSettings(nullptr);

  std::string log = configtest::readText(dir + "/log/log");
  EXPECT_NE(log.find("level two"), std::string::npos) << log;
  EXPECT_EQ(log.find("level three"), std::string::npos) << log;
  EXPECT_NE(log.find("traced 1"), std::string::npos) << log;
  EXPECT_EQ(log.find("not traced"), std::string::npos) << log;
}

TEST_F(ConfigReloadTest, ChownLogFilesGivesThemToTheUser) {
  passwd* nobody = getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and a user nobody";
  std::string logDir = dir + "/log";
  configtest::writeText(logDir + "/log", "x");
  configtest::writeText(logDir + "/connects", "x");
  auto config = configWith("logDir=" + logDir + "\nuser=nobody\ngroup=" +
                           configtest::groupNameOf(nobody->pw_gid) + "\n");
  // read() takes the values without the reload's comparison of user and process, which would fail
  // here because the test runs as root and the file names nobody.
  config->read();
  ProgramPreparation(*config).chownLogFiles();
  for (const char* name : {"/log", "/connects"}) {
    struct stat st;
    ASSERT_EQ(::stat((logDir + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << name;
    EXPECT_EQ(st.st_gid, nobody->pw_gid) << name;
  }
}

// The log directory is the user's: a link it planted at "log" or "connects" keeps the file
// it leads to as it was, and the records name the link.
TEST_F(ConfigReloadTest, ChownLogFilesLeavesLinksAlone) {
  passwd* nobody = getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and a user nobody";
  const std::string logDir = dir + "/log";
  const std::string rootsFile = dir + "/roots";
  configtest::writeText(rootsFile, "root's\n");
  std::filesystem::create_directory(logDir);
  std::filesystem::create_symlink(rootsFile, logDir + "/log");
  // A hard link looks like a regular file and is no symbolic link, so it needs a refusal of its
  // own, "not a plain file".
  std::filesystem::create_hard_link(rootsFile, logDir + "/connects");
  auto config = configWith("logDir=" + logDir + "\nuser=nobody\ngroup=" +
                           configtest::groupNameOf(nobody->pw_gid) + "\n");
  config->read();
  std::string records;
  // chownLogFiles returns its messages as records with a level, which the test joins into one text
  // so that their order is checked too: connects comes before log.
  for (const PendingRecord& r : ProgramPreparation(*config).chownLogFiles()) {
    records += "L" + std::to_string(r.level) + " " + r.message.str() + "\n";
  }
  EXPECT_EQ(records, "L1 cannot give user nobody the file " + logDir +
                         "/connects: not a plain file\n"
                         "L1 cannot give user nobody the file " + logDir +
                         "/log: a symbolic link\n");
  struct stat st;
  // One check covers both links, since the symbolic link leads to this file and the hard link is
  // another name for it.
  ASSERT_EQ(::stat(rootsFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

TEST_F(ConfigReloadTest, ReadersSeeWholeValuesDuringReloads) {
  const std::string spoolA = dir + "/spool";
  // The second directory lies inside the first, so both exist throughout. The values differ in
  // length and letters, so a mix of old and new text equals neither of them.
  const std::string spoolB = dir + "/spool/" + std::string(200, 'b');
  std::filesystem::create_directory(spoolB);
  const std::string pathA = "/opt/" + std::string(300, 'a');
  const std::string pathB = "/usr/" + std::string(100, 'b');
  auto fileWith = [&](const std::string& spool, const std::string& path) {
    return base() + "spoolDir=" + spool + "\ncdrecordPath=" + path + "\n";
  };
  auto config = configWith(fileWith(spoolA, pathA));
  config->initialize();

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // The loop tests its condition last, so each reader reads at least once even if the reloads
      // finish before its thread starts.
      do {
        std::string spool = config->spoolDir().str();
        std::string path = config->getActiveValue("cdrecordPath").str();
        // The two values are judged separately, because a reload may end between the two calls and
        // pair an old spool with a new path.
        if (spool != spoolA && spool != spoolB) ++torn;
        if (path != pathA && path != pathB) ++torn;
      } while (!done.load());
    });
  }
  for (int round = 0; round < 100; ++round) {
    // The Config starts with the A values, so taking B in even rounds makes every reload change
    // both settings.
    bool even = round % 2 == 0;
    configtest::writeText(configPath, fileWith(even ? spoolB : spoolA, even ? pathB : pathA));
    config->reload();
    // A fatal assertion would return from the test with the threads still joinable, which ends the
    // program, so this one lets the loop go on.
    EXPECT_EQ(errorOf(*config), "");
  }
  // The flag must be set before the joins, or the readers would loop forever.
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

// A reload puts its values in force at its end: while its environment checks run, which
// already see the new values, a reader on another thread still gets the earlier ones, all
// of them, and afterwards only the new ones.
TEST_F(ConfigReloadTest, ReaderSeesNoMixWhileTheChecksRun) {
  auto config = configWith(base() + "organization=first\nmaxCopies=1\ncdrecordPath=/first\n");
  config->initialize();
  config->reload();
  ASSERT_EQ(errorOf(*config), "");

  auto seen = [](const Config& c) {
    return c.organization().str() + " " + std::to_string(c.maxCopies()) + " " +
           c.getActiveValue("cdrecordPath").str() + " " + c.homeDir().str();
  };
  const std::string before = seen(*config);
  std::string duringChecks;
  std::string fromReader;
  config->setEnvironmentChecks([&](Config& c) {
    // This changes the values the reload is preparing: the file's "/second" becomes
    // "/second/resolved" for this thread, while the other thread must still get "/first".
    c.setActiveValue("cdrecordPath", String("/second/resolved"));
    duringChecks = seen(c);
    // Another thread reads while this reload is between its read and its end.
    std::thread reader([&] { fromReader = seen(c); });
    // Joining inside the callback makes the read happen before the reload ends. It also means
    // readers must not have to wait for a running reload, or this would deadlock.
    reader.join();
  });
  // The last line overrides homeDir from base() with the spool directory, which exists, so the
  // directory check passes and the change is visible.
  configtest::writeText(configPath, base() +
                                        "organization=second\nmaxCopies=2\n"
                                        "cdrecordPath=/second\nhomeDir=" +
                                        dir + "/spool\n");
  config->reload();
  ASSERT_EQ(errorOf(*config), "");
  const std::string after = "second 2 /second/resolved " + dir + "/spool";
  EXPECT_EQ(duringChecks, after);
  EXPECT_EQ(fromReader, before);
  EXPECT_EQ(seen(*config), after);
}

}  // namespace
