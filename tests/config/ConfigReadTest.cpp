// The configuration file: its line syntax, the assignment rules and the item accessors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ConfigTestSupport.h"
#include "config/Config.h"
#include "core/Log.h"

namespace {

using configtest::ConfigDirTest;

std::vector<std::string> texts(const std::vector<String>& list) {
  std::vector<std::string> out;
  for (const String& s : list) out.push_back(s.str());
  return out;
}

// One file and the outcome of reading it. The name becomes part of the test's name, so it has to
// be unique and made of letters, digits and underscores.
struct LineCase {
  const char* name;
  const char* file;
  /// What follows "error in <file>" in the kept error, or "" for a read without error.
  const char* errorTail;
  // Run after the read even if an error is expected, so a row can also show what a refused line
  // left unchanged. Null where the error says enough.
  std::function<void(const Config&)> check;
};

class ConfigLineTest : public ConfigDirTest, public ::testing::WithParamInterface<LineCase> {};

// Compares the whole error text, not a part of it. The prefix is put together here because
// configPath is known only at run time.
TEST_P(ConfigLineTest, AppliesLineOrKeepsExactError) {
  const LineCase& c = GetParam();
  auto config = configWith(c.file);
  std::string error = readError(*config);
  if (*c.errorTail == '\0') {
    EXPECT_EQ(error, "");
  } else {
    EXPECT_EQ(error, "error in " + configPath + c.errorTail);
  }
  if (c.check) c.check(*config);
}

const LineCase kLineCases[] = {
    {"ItemKeyIgnoresCase", "PORTNO=2000\n", "",
     [](const Config& c) {
       EXPECT_EQ(c.getActiveInt("portNo"), 2000);
       ConfigItem item = c.getItem("portNo");
       EXPECT_FALSE(item.isDefault);
       EXPECT_EQ(item.lineNo, 1);
       EXPECT_EQ(std::get<Integer>(item.configValue).value, 2000);
     }},
    {"SecondItemLineNamesBothLines", "# port\nPORTNO=2000\nportNo = 2001\n",
     ": line 3: \"portNo=2001\": portNo already set in line 2",
     [](const Config& c) { EXPECT_EQ(c.getActiveInt("portNo"), 2000); }},
    {"PlainKeyLastLineWins", "logDir=/first\nlogDir=/second\n", "",
     [](const Config& c) { EXPECT_EQ(c.logDir(), "/second"); }},
    {"LogVerboseRaisesLevel", "logLevel=1\nlogVerbose=true\n", "",
     [](const Config& c) { EXPECT_EQ(c.logLevel(), 4); }},
    {"LaterLogLevelOverrides", "logVerbose=true\nlogLevel=1\n", "",
     [](const Config& c) { EXPECT_EQ(c.logLevel(), 1); }},
    {"LegacyLogKeysOnlyRaise", "logSubProcess=on\nlogRequests=true\nlogVerbose=off\n", "",
     [](const Config& c) { EXPECT_EQ(c.logLevel(), 5); }},
    {"ReservedBelowTenBecomesTen", "reservedMBytes=3\n", "",
     [](const Config& c) { EXPECT_EQ(c.reservedMBytes(), 10); }},
    {"ReservedAboveTenKept", "reservedMBytes=12\n", "",
     [](const Config& c) { EXPECT_EQ(c.reservedMBytes(), 12); }},
    {"MaxOpenSessionsAutoIsZero", "maxOpenSessions=5\nmaxOpenSessions=AUTO\n", "",
     [](const Config& c) { EXPECT_EQ(c.maxOpenSessions(), 0); }},
    {"MaxOpenSessionsNumber", "maxOpenSessions=3\n", "",
     [](const Config& c) { EXPECT_EQ(c.maxOpenSessions(), 3); }},
    {"WriterListNormalised", "CDwriters=0,1,0;1,02,0 extra\n", "",
     [](const Config& c) {
       // A semicolon parts the entries. The numbers are written anew, so 02 becomes 2, and the
       // text behind the third number is dropped.
       EXPECT_EQ(texts(c.writers()), (std::vector<std::string>{"0,1,0", "1,2,0"}));
       EXPECT_EQ(c.writerCount(), 2);
       EXPECT_EQ(c.writerType(0), "unknown");
     }},
    {"DeviceLinesAppend", "CDwriter=0,1,0\ncdrecordDevArg=auto\nCDWRITERS=2,0,0\nCDROM=1,0,0\n", "",
     [](const Config& c) {
       // CDwriter and CDWRITERS feed one list, and each line adds to it instead of replacing what
       // an earlier one set.
       EXPECT_EQ(texts(c.writers()), (std::vector<std::string>{"0,1,0", "2,0,0"}));
       EXPECT_EQ(texts(c.readers()), (std::vector<std::string>{"1,0,0"}));
     }},
    {"DeviceEntryNeedsThreeNumbers", "CDwriters=0,1\n",
     ": line 1: \"CDwriters=0,1\": invalid value",
     [](const Config& c) { EXPECT_EQ(c.writerCount(), 0); }},
    {"BadDeviceEntryAddsNothingOfItsLine", "CDROMs=0,0,0;x\n",
     ": line 1: \"CDROMs=0,0,0;x\": invalid value",
     [](const Config& c) { EXPECT_EQ(c.readerCount(), 0); }},
    {"EleventhWriterRefused",
     "CDwriters=0,0,0;0,1,0;0,2,0;0,3,0;0,4,0;0,5,0;0,6,0;0,7,0;0,8,0;0,9,0\nCDwriters=1,0,0\n",
     ": line 2: \"CDwriters=1,0,0\": more than 10 writers",
     [](const Config& c) { EXPECT_EQ(c.writerCount(), 10); }},
    {"BlankBeforeHashIsNoComment", " #maxCopies=3\n", ": line 1: \"#maxCopies=3\": unknown symbol",
     [](const Config& c) { EXPECT_EQ(c.maxCopies(), 10); }},
    {"ValueMayHoldEquals", "a=b=c\n", ": line 1: \"a=b=c\": unknown symbol", nullptr},
    {"ImageFileRejected", "imageFile=/tmp/x\n",
     ": line 1: \"imageFile=/tmp/x\": now internal, remove line", nullptr},
    {"MkisofsMArgRejected", "mkisofsMArg=x\n",
     ": line 1: \"mkisofsMArg=x\": now internal, remove line", nullptr},
    {"MaxStoreMBsRejected", "maxStoreMBs=5\n",
     ": line 1: \"maxStoreMBs=5\": : use maxMBytesInSpoolDir (see Kilnhost/config.eg)", nullptr},
    {"SpeedRejected", "speed=4\n", ": line 1: \"speed=4\": use defaultSpeed and maxSpeed", nullptr},
    {"ItemBooleanChecked", "simulation=yes\n", ": line 1: \"simulation=yes\": invalid boolean",
     [](const Config& c) { EXPECT_TRUE(c.getItem("simulation").isDefault); }},
    {"ItemIntegerChecked", "portNo=12x\n", ": line 1: \"portNo=12x\": invalid integer <12x>",
     nullptr},
    {"ItemIntegerBeyond32Bits", "gracetime=4294967296\n",
     ": line 1: \"gracetime=4294967296\": invalid integer <4294967296>", nullptr},
    {"IdleTimeoutDefault", "portNo=2000\n", "",
     [](const Config& c) {
       EXPECT_EQ(c.getActiveInt("idleTimeout"), 600);
       EXPECT_TRUE(c.getItem("idleTimeout").isDefault);
     }},
    {"IdleTimeoutNone", "idleTimeout=0\n", "",
     [](const Config& c) { EXPECT_EQ(c.getActiveInt("idleTimeout"), 0); }},
    {"IdleTimeoutSeconds", "IDLETIMEOUT = 45\n", "",
     [](const Config& c) { EXPECT_EQ(c.getActiveInt("idleTimeout"), 45); }},
    {"IdleTimeoutChecked", "idleTimeout=10m\n",
     ": line 1: \"idleTimeout=10m\": invalid integer <10m>",
     [](const Config& c) { EXPECT_EQ(c.getActiveInt("idleTimeout"), 600); }},
    {"PlainIntegerChecked", "maxSpeed=fast\n", ": line 1: \"maxSpeed=fast\": invalid integer value",
     nullptr},
    {"PlainIntegerBeyond32Bits", "maxSpeed=2147483648\n",
     ": line 1: \"maxSpeed=2147483648\": invalid integer value", nullptr},
    {"PlainIntegerSignAndEmpty", "maxSpeed=+12\nmaxCopies=\n", "",
     [](const Config& c) {
       // A plus sign is accepted and an empty value counts as 0, without an error. The range is
       // checked, though: 2147483648 in the row before is one more than a signed 32-bit integer
       // holds.
       EXPECT_EQ(c.maxSpeed(), 12);
       EXPECT_EQ(c.maxCopies(), 0);
     }},
    {"PlainBooleanChecked", "laser=maybe\n", ": line 1: \"laser=maybe\": invalid boolean", nullptr},
    {"StatusPortBeyond16Bits", "statusPortNo=65536\n",
     ": line 1: \"statusPortNo=65536\": invalid port number", nullptr},
    {"SeparatorsAndTrailingBlanks", "\tmaxCopies \t= 7 \t\nmaxSpeed 12\nlaser=OFF\n", "",
     [](const Config& c) {
       // Blanks and tabs around key and value are dropped, and a blank alone can take the place of
       // the equals sign, as in "maxSpeed 12". The boolean OFF is understood in capitals too.
       EXPECT_EQ(c.maxCopies(), 7);
       EXPECT_EQ(c.maxSpeed(), 12);
       EXPECT_FALSE(c.laser());
     }},
    {"EmptyLinesIgnoredEmptyValueAssigns", "\n  \n=\norganization=\nlogoURL\n", "",
     [](const Config& c) {
       // A lone "=" has no key and is passed over like an empty line. A key without a value does
       // assign: logoURL holds an empty text, whereas eMailOnError, absent from the file, holds
       // nothing.
       EXPECT_EQ(c.organization(), "");
       ASSERT_TRUE(c.logoURL().has_value());
       EXPECT_EQ(*c.logoURL(), "");
       EXPECT_FALSE(c.eMailOnError().has_value());
     }},
    {"TextKeysAndItems",
     "eMailOnError=admin@example.org\nPyrecraftDir=client\ncdrecordPath=wodim\n", "",
     [](const Config& c) {
       EXPECT_EQ(*c.eMailOnError(), "admin@example.org");
       EXPECT_EQ(c.getActiveValue("pyrecraftdir"), "client");
       EXPECT_EQ(c.getConfigValue("cdrecordPath"), "wodim");
       EXPECT_EQ(c.getDefaultValue("cdrecordPath"), "cdrecord");
     }},
    {"ListenAddressUnsetIsEveryAddress", "maxCopies=3\n", "",
     [](const Config& c) { EXPECT_FALSE(c.listenAddress().has_value()); }},
    {"ListenAddress", "listenAddress=127.0.0.1\n", "",
     [](const Config& c) { EXPECT_EQ(*c.listenAddress(), "127.0.0.1"); }},
    {"ListenAddressMustBeIPv4", "listenAddress=localhost\n",
     ": line 1: \"listenAddress=localhost\": invalid IPv4 address",
     [](const Config& c) { EXPECT_FALSE(c.listenAddress().has_value()); }},
    {"UnknownGroup", "group=no-such-group-kiln\n",
     ": line 1: \"group=no-such-group-kiln\": unknown group: no-such-group-kiln", nullptr},
    {"UnknownUser", "user=no-such-user-kiln\n",
     ": line 1: \"user=no-such-user-kiln\": unknown user: no-such-user-kiln", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Lines, ConfigLineTest, ::testing::ValuesIn(kLineCases),
                         [](const ::testing::TestParamInfo<LineCase>& info) {
                           return std::string(info.param.name);
                         });

using ConfigReadTest = ConfigDirTest;

TEST_F(ConfigReadTest, KeepsAndLogsOnlyFirstErrorWhileLaterLinesApply) {
  std::string logDir = dir + "/log";
  std::filesystem::create_directory(logDir);
  auto config = configWith("logDir=" + logDir + "\n");
  ASSERT_EQ(readError(*config), "");
  // The first read has to come before this, so that logDir is known when the log is opened.
  config->attachLog();
  log.open(false);

  configtest::writeText(configPath, "logDir=" + logDir +
                                        "\nspeed=4\nmaxCopies=7\nfoo=1\nPORTNO=1\nportno=2\n"
                                        "maxSpeed=12\n");
  std::string error = readError(*config);
  // The log is closed before its file is read back, and loses its settings while config still
  // exists: config ends with this test body, the log belongs to the fixture.
  log.close();
  log.setSettings(nullptr);

  EXPECT_EQ(error,
            "error in " + configPath + ": line 2: \"speed=4\": use defaultSpeed and maxSpeed");
  EXPECT_EQ(config->maxCopies(), 7);
  EXPECT_EQ(config->getActiveInt("portNo"), 1);
  EXPECT_EQ(config->maxSpeed(), 12);

  std::string log = configtest::readText(logDir + "/log");
  size_t first = log.find("error in ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("error in ", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find(" L1 " + error + "\n"), std::string::npos) << log;
}

// A second read does not start from scratch. Plain values and an item's active value stay when the
// new file leaves them out, but the item goes back to isDefault with line -1. So isDefault says
// that the file did not set it, not that the default is in force. The device lists start empty; as
// their lines append, they would otherwise grow with each read.
TEST_F(ConfigReadTest, RereadKeepsValuesButEmptiesDeviceListsAndUnsetsItems) {
  auto config = configWith("maxCopies=3\nportNo=2000\nCDwriters=0,1,0\n");
  ASSERT_EQ(readError(*config), "");
  ASSERT_EQ(config->writerCount(), 1);

  configtest::writeText(configPath, "organization=kiln\n");
  ASSERT_EQ(readError(*config), "");
  EXPECT_EQ(config->maxCopies(), 3);
  EXPECT_EQ(config->getActiveInt("portNo"), 2000);
  ConfigItem port = config->getItem("portNo");
  EXPECT_TRUE(port.isDefault);
  EXPECT_EQ(port.lineNo, -1);
  EXPECT_EQ(config->writerCount(), 0);

  // The item was unset by the new read, so setting it again is no repetition.
  configtest::writeText(configPath, "portNo=2001\n");
  EXPECT_EQ(readError(*config), "");
  EXPECT_EQ(config->getActiveInt("portNo"), 2001);
}

// Each item accessor reads its own item: every text and number item gets a value of its
// own, and each flag is turned from its default alone while the others keep theirs.
TEST_F(ConfigReadTest, EachItemAccessorReadsItsOwnItem) {
  const std::pair<const char*, String (Config::*)() const> texts[] = {
      {"cdrdaoPath", &Config::cdrdaoPath},
      {"cdrecordPath", &Config::cdrecordPath},
      {"DVDplusRW_formatPath", &Config::DVDplusRW_formatPath},
      {"exportDir", &Config::exportDir},
      {"growisofsPath", &Config::growisofsPath},
      {"mkisofsPath", &Config::mkisofsPath},
      {"mpg123Path", &Config::mpg123Path},
      {"ogg123Path", &Config::ogg123Path},
      {"overburnSupportArgs", &Config::overburnSupportArgs},
      {"setSchedulerPath", &Config::setSchedulerPath},
      {"soxPath", &Config::soxPath},
      {"verifyPath", &Config::verifyPath},
  };
  const std::pair<const char*, int32_t (Config::*)() const> numbers[] = {
      {"gracetime", &Config::gracetime},
      {"idleTimeout", &Config::idleTimeout},
      {"maxVerifySpeed", &Config::maxVerifySpeed},
      {"portNo", &Config::portNo},
  };
  auto config = configWith("maxCopies=10\n");
  ASSERT_EQ(readError(*config), "");
  EXPECT_TRUE(config->gracetimeIsDefault());
  EXPECT_TRUE(config->maxVerifySpeedIsDefault());

  std::string file;
  for (const auto& [name, accessor] : texts) file += std::string(name) + "=/x/" + name + "\n";
  int32_t number = 1001;
  for (const auto& [name, accessor] : numbers)
    file += name + ("=" + std::to_string(number++)) + "\n";
  configtest::writeText(configPath, file);
  ASSERT_EQ(readError(*config), "");
  for (const auto& [name, accessor] : texts) {
    EXPECT_EQ(((*config).*accessor)(), std::string("/x/") + name) << name;
  }
  number = 1001;
  for (const auto& [name, accessor] : numbers) EXPECT_EQ(((*config).*accessor)(), number++) << name;
  EXPECT_FALSE(config->gracetimeIsDefault());
  EXPECT_FALSE(config->maxVerifySpeedIsDefault());
  EXPECT_EQ(config->defaultExportDir(), "/etc/Kilnhost/export");

  const struct {
    const char* name;
    bool (Config::*accessor)() const;
    bool builtIn;
  } flags[] = {
      {"audioCDSupport", &Config::audioCDSupport, true},
      {"cdrdao", &Config::cdrdao, false},
      {"DVDSupport", &Config::DVDSupport, true},
      {"overburnSupport", &Config::overburnSupport, false},
      {"simulation", &Config::simulation, false},
      {"useUTF8", &Config::useUTF8, false},
  };
  for (const auto& turned : flags) {
    // A fresh configuration: a second read keeps the values of the first.
    auto flagged = configWith(std::string(turned.name) + (turned.builtIn ? "=false\n" : "=true\n"));
    ASSERT_EQ(readError(*flagged), "") << turned.name;
    for (const auto& f : flags) {
      EXPECT_EQ(((*flagged).*f.accessor)(), &f == &turned ? !f.builtIn : f.builtIn)
          << f.name << " with " << turned.name << " turned";
    }
  }
}

// The key with its equals sign takes 13 characters, and 13 + 1010 = 1023 fills the first piece.
// The 20 y that follow are parsed as a key without a value, which is why the error shows "="
// behind them. Their line feed ends that piece, so maxCopies is read normally.
TEST_F(ConfigReadTest, LongLineContinuesAsLineOfItsOwn) {
  // 1023 characters per read: "organization=" and 1010 x, then the rest as line 2.
  std::string rest(20, 'y');
  auto config = configWith("organization=" + std::string(1010, 'x') + rest + "\nmaxCopies=4\n");
  EXPECT_EQ(readError(*config),
            "error in " + configPath + ": line 2: \"" + rest + "=\": unknown symbol");
  EXPECT_EQ(config->organization(), std::string(1010, 'x'));
  EXPECT_EQ(config->maxCopies(), 4);
}

TEST_F(ConfigReadTest, UserGroupAndHomeDir) {
  passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  std::string groupName = configtest::groupNameOf(nobody->pw_gid);
  ::setenv("HOME", "/home/the-invoking-user", 1);
  auto config = configWith("user=nobody\ngroup=" + groupName + "\nhomeDir=" + dir + "/home\n");
  ASSERT_EQ(readError(*config), "");
  EXPECT_EQ(config->user(), "nobody");
  EXPECT_EQ(config->uid(), nobody->pw_uid);
  EXPECT_EQ(config->group(), groupName);
  EXPECT_EQ(config->gid(), nobody->pw_gid);
  EXPECT_EQ(config->homeDir(), dir + "/home");
  // A read may run while other threads read the environment: it leaves HOME alone (the
  // daemon sets it from homeDir once at start-up).
  EXPECT_STREQ(std::getenv("HOME"), "/home/the-invoking-user");
}

// Without user and group lines the name cdwriter is tried. Where it does not exist, id 0 is taken
// and the names follow the id. This is no error, whereas a user or group line with an unknown name
// is one, as the last rows of kLineCases show.
TEST_F(ConfigReadTest, UnknownUserAndGroupFallBackToIdZero) {
  if (getpwnam("cdwriter") != nullptr || getgrnam("cdwriter") != nullptr) {
    GTEST_SKIP() << "this system has a user or group cdwriter";
  }
  auto config = configWith("maxCopies=2\n");
  config->initialize();
  EXPECT_FALSE(config->configError().has_value());
  EXPECT_EQ(config->uid(), 0u);
  EXPECT_EQ(config->gid(), 0u);
  EXPECT_EQ(config->user(), configtest::userNameOf(0));
  EXPECT_EQ(config->group(), configtest::groupNameOf(0));
  EXPECT_EQ(config->maxCopies(), 2);
}

TEST_F(ConfigReadTest, InitializeKeepsReadErrorAsConfigError) {
  auto config = configWith("maxCopies=2\nbogus\n");
  // Does not throw on a bad line: the caller has to look at configError to learn of it.
  config->initialize();
  ASSERT_TRUE(config->configError().has_value());
  EXPECT_EQ(config->configError()->message,
            "error in " + configPath + ": line 2: \"bogus=\": unknown symbol");
}

TEST_F(ConfigReadTest, UnreadableFileIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  auto config = configWith("maxCopies=1\n");
  std::filesystem::permissions(configPath, std::filesystem::perms::none);
  EXPECT_EQ(readError(*config), "can't open configFile " + configPath);
}

// The configuration directory belongs to the configured user and the first read runs as
// root: a link at the file's path is not read through (its lines would come back in the
// error), and one to a file that does not exist is not written through.
TEST_F(ConfigReadTest, LinkAtTheFileIsNeitherReadNorWrittenThrough) {
  const std::string elsewhere = dir + "/elsewhere";
  configtest::writeText(elsewhere, "root:secret-hash:19000:0:99999:7:::\n");
  // Read through the link, the other file's only line would be an unknown symbol and be quoted in
  // the error. The expected message names just the path and the reason.
  std::filesystem::create_symlink(elsewhere, configPath);
  Config config{log, String(configPath)};
  config.initialize();
  ASSERT_TRUE(config.configError().has_value());
  EXPECT_EQ(config.configError()->message.str(),
            "can't open configFile " + configPath + ": a symbolic link");

  // This removes the link itself, not its target; then the target goes too, so that the new link
  // points at nothing. A read tries to create a missing configuration file, and through this link
  // that would bring elsewhere into being.
  std::filesystem::remove(configPath);
  std::filesystem::remove(elsewhere);
  std::filesystem::create_symlink(elsewhere, configPath);
  EXPECT_EQ(readError(config), "can't create configFile " + configPath + ": a symbolic link");
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

// What stands at the file's path but is not a file of one name is not read: a second name of
// another file (which its other name lets someone else change), or a directory.
TEST_F(ConfigReadTest, OnlyAPlainFileOfOneNameIsRead) {
  const std::string elsewhere = dir + "/elsewhere";
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a second name of another file",
       [&] {
         configtest::writeText(elsewhere, "maxCopies=3\n");
         std::filesystem::create_hard_link(elsewhere, configPath);
       }},
      {"a directory", [&] { std::filesystem::create_directory(configPath); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(configPath);
    std::filesystem::remove_all(elsewhere);
    c.make();
    Config config{log, String(configPath)};
    EXPECT_EQ(readError(config), "can't open configFile " + configPath + ": not a plain file");
    EXPECT_EQ(config.maxCopies(), 10);
  }
}

TEST_F(ConfigReadTest, DerivedPaths) {
  // The paths come from the file name alone, so no file has to exist here. The directory is what
  // stands up to and including the last slash; for "config" that is nothing, and greeting becomes
  // a relative path.
  Config config{log, String(configPath)};
  EXPECT_EQ(config.configFile(), configPath);
  EXPECT_EQ(config.configDir(), dir + "/");
  EXPECT_EQ(config.accountsFile(), dir + "/accounts");
  EXPECT_EQ(config.greetingFile(), dir + "/greeting");
  EXPECT_EQ(config.waitForCDFile(), dir + "/waitForCD");

  Config bare{log, String("config")};
  EXPECT_EQ(bare.configDir(), "");
  EXPECT_EQ(bare.greetingFile(), "greeting");

  Config system{log, String(Config::kDefaultFile)};
  EXPECT_EQ(system.configFile(), "/etc/Kilnhost/config");
  EXPECT_EQ(system.accountsFile(), "/etc/Kilnhost/accounts");
}

// Items: look-up, types and the table.

std::string thrown(const std::function<void()>& f) {
  // Gives the error text, or an empty string if the call went through. Only Exception is caught;
  // anything else fails the test.
  try {
    f();
  } catch (const Exception& e) {
    return e.message.str();
  }
  return "";
}

TEST(ConfigItemsTest, AccessorsCheckNameAndType) {
  Log log;
  Config c{log, String(Config::kDefaultFile)};
  EXPECT_EQ(c.getActiveValue("CDRECORDPATH"), "cdrecord");
  EXPECT_TRUE(c.getActiveBoolean("DVDSupport"));
  EXPECT_EQ(c.getActiveInt("maxVerifySpeed"), 64);
  EXPECT_EQ(c.getActiveInt("gracetime"), 9);
  EXPECT_EQ(c.getDefaultValue("verifyPath"), "/usr/bin/Kilncheck");
  EXPECT_EQ(c.getConfigValue("overburnSupportArgs"), "-dao -overburn");

  // A wrong type is reported with the name of the accessor called, an unknown item with the name
  // asked for. addItem compares without case, so PORTNO collides with portNo, and the message has
  // the caller's spelling.
  const std::pair<std::function<void()>, std::string> failures[] = {
      {[&] { c.getActiveValue("nope"); }, "nope does not exist"},
      {[&] { c.getActiveInt("nope"); }, "nope does not exist"},
      {[&] { c.getActiveValue("portNo"); }, "invalid item in getActiveValue"},
      {[&] { c.getActiveBoolean("cdrecordPath"); }, "invalid item in getActiveBoolean"},
      {[&] { c.getActiveInt("simulation"); }, "invalid item in getActiveInt"},
      {[&] { c.getConfigValue("portNo"); }, "invalid item in getConfigValue"},
      {[&] { c.getDefaultValue("useUTF8"); }, "invalid item in getDefaultValue"},
      {[&] { c.setActiveValue("portNo", String("x")); }, "invalid item in setActiveValue"},
      {[&] { c.addItem(ConfigItem("PORTNO", Integer(1))); }, "PORTNO already exists"},
  };
  for (const auto& [call, message] : failures) EXPECT_EQ(thrown(call), message);
}

TEST(ConfigItemsTest, TableIsSortedAndSearchedWithoutCase) {
  Log log;
  Config c{log, String(Config::kDefaultFile)};
  std::vector<ConfigItem> items = c.items();
  ASSERT_EQ(items.size(), 24u);
  for (size_t i = 1; i < items.size(); ++i) {
    EXPECT_LT(items[i - 1].name.compareIgnoreCase(items[i].name.c_str()), 0);
  }
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(c.findItem(items[i].name), static_cast<int>(i));
    EXPECT_TRUE(items[i].isDefault);
    EXPECT_EQ(items[i].lineNo, -1);
  }
  EXPECT_EQ(c.findItem("dvdplusrw_formatpath"), c.findItem("DVDplusRW_formatPath"));
  EXPECT_EQ(c.findItem("portNumber"), -1);

  c.addItem(ConfigItem("AAfirst", String("v")));
  EXPECT_EQ(c.findItem("aafirst"), 0);
  for (int i = 25; i < Config::kMaxItems; ++i) {
    c.addItem(ConfigItem(String("zz" + std::to_string(i)), Boolean(true)));
  }
  EXPECT_EQ(thrown([&] { c.addItem(ConfigItem("zzLast", Boolean(true))); }), "too many items");
}

TEST(ConfigItemsTest, CatalogueIsInTheLogDirectoryUntilSetAndItsPasswordIsNeverShown) {
  Log log;
  Config c{log, String(Config::kDefaultFile)};
  EXPECT_EQ(c.catalogue(), c.logDir() + "/catalogue.sqlite");
  const struct {
    const char* where;
    const char* shown;
  } cases[] = {
      {"/var/log/Kilnhost/catalogue.sqlite", "/var/log/Kilnhost/catalogue.sqlite"},
      {"postgresql://kiln:s3cret@db.example.org/discs",
       "postgresql://kiln:***@db.example.org/discs"},
      {"postgres://kiln@db/discs?password=s3cret&sslmode=require",
       "postgres://kiln@db/discs?password=***&sslmode=require"},
      {"postgresql:///discs?host=/run/postgresql", "postgresql:///discs?host=/run/postgresql"},
  };
  for (const auto& k : cases) EXPECT_EQ(Config::shownCatalogue(k.where), k.shown) << k.where;
}

// Setting the active value leaves the configured one at 9 but clears isDefault, so the item counts
// as set although no line of a file did it.
TEST(ConfigItemsTest, SetActiveValueConfirmsItem) {
  Log log;
  Config c{log, String(Config::kDefaultFile)};
  c.setActiveValue("gracetime", Integer(2));
  ConfigItem item = c.getItem("gracetime");
  EXPECT_EQ(std::get<Integer>(item.activeValue).value, 2);
  EXPECT_EQ(std::get<Integer>(item.configValue).value, 9);
  EXPECT_FALSE(item.isDefault);
}

}  // namespace
