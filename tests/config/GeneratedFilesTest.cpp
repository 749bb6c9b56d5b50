// The configuration file, greeting and wait-for-disc texts written when missing, and the
// configuration page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "ConfigTestSupport.h"
#include "config/Config.h"

namespace {

using configtest::ConfigDirTest;
using configtest::readText;
using configtest::writeText;

// Read once, during static initialisation, from the directory the build passes in as a macro.
// DefaultFileMatchesGoldenCopy asserts first that it is not empty, so that an empty golden text
// cannot match an empty generated file.
const std::string kGolden = readText(std::string(KILN_CONFIG_GOLDEN_DIR) + "/config");

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The golden text as start-up writes it on this system: the user and group named cdwriter
// where they exist, else those of id 0.
std::string goldenAtStartup() {
  // Group and user are looked up separately. A system with a group cdwriter but no such user gets
  // "group=cdwriter" followed by the name of uid 0.
  std::string group = getgrnam("cdwriter") ? "cdwriter" : configtest::groupNameOf(0);
  std::string user = getpwnam("cdwriter") ? "cdwriter" : configtest::userNameOf(0);
  std::string text = kGolden;
  const std::string lines = "group=cdwriter\nuser=cdwriter\n";
  // The two lines are replaced as one block, so they have to stand together, group first, in the
  // golden file. If they do not, the golden text is returned unchanged.
  size_t at = text.find(lines);
  if (at != std::string::npos)
    text.replace(at, lines.size(), "group=" + group + "\nuser=" + user + "\n");
  return text;
}

// Flattens the optional error to its message, so a test can compare with "" for "no error" and a
// failing comparison prints the actual message. An error with an empty message would look like
// none.
std::string errorOf(const Config& config) {
  auto error = config.configError();
  return error ? error->message.str() : "";
}

using GeneratedFilesTest = ConfigDirTest;

// createConfigFile() is called without initialize(), so nothing has been read and the result must
// equal kGolden itself, with user and group cdwriter, not the text of goldenAtStartup().
TEST_F(GeneratedFilesTest, DefaultFileMatchesGoldenCopy) {
  ASSERT_FALSE(kGolden.empty());
  Config config{log, String(configPath)};
  config.createConfigFile();
  EXPECT_EQ(readText(configPath), kGolden);
  struct stat st;
  ASSERT_EQ(::stat(configPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(umask(0))));
}

TEST_F(GeneratedFilesTest, MissingOrEmptyFilesAreWrittenThenRead) {
  // The second round starts from the files the first one generated. They are removed and put back
  // with no content, because an empty file has to be filled just like a missing one.
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty ? "empty files" : "missing files");
    for (const char* f : {"/config", "/greeting", "/waitForCD"}) {
      // Removing a path that does not exist is no error for std::filesystem::remove, so the first
      // round needs no check.
      std::filesystem::remove(dir + f);
      if (empty) writeText(dir + f, "");
    }
    Config config{log, String(configPath)};
    config.initialize();
    EXPECT_EQ(errorOf(config), "");
    EXPECT_EQ(readText(configPath), goldenAtStartup());
    EXPECT_EQ(readText(dir + "/greeting"),
              "Welcome to Kilnhost.\n\nThis is the contents of " + dir + "/greeting.\n");
    EXPECT_EQ(readText(dir + "/waitForCD"),
              "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes "
              "minutes.\nPlease insert a CD-R(W) and wait until it is ejected!\n\n"
              "This is the contents of " +
                  dir + "/waitForCD.\n");
    // What was written reads back as the defaults, with every key confirmed by the file.
    EXPECT_FALSE(config.getItem("portNo").isDefault);
    // gracetime still counts as a default after this read. ToolChecksTest.cpp shows what confirms
    // it: a reload whose cdrecord lists the option. No environment checks are installed on this
    // Config, so nothing here can do that.
    EXPECT_TRUE(config.getItem("gracetime").isDefault);
  }
}

// Of the three files only waitForCD is missing, so a single read has to create that one and leave
// the other two exactly as they were.
TEST_F(GeneratedFilesTest, FilesWithContentAreKept) {
  writeText(configPath, "maxCopies=3\n");
  writeText(dir + "/greeting", "hello\n");
  Config config{log, String(configPath)};
  EXPECT_EQ(readError(config), "");
  EXPECT_EQ(readText(configPath), "maxCopies=3\n");
  EXPECT_EQ(readText(dir + "/greeting"), "hello\n");
  EXPECT_TRUE(std::filesystem::exists(dir + "/waitForCD"));
}

TEST_F(GeneratedFilesTest, DeletedFileIsRegeneratedWithCurrentValues) {
  auto config = configWith(
      "maxCopies=7\nCDwriters=0,0,0;0,1,0\nDVDSupport=false\ncdrecordPath=wodim\n"
      "eMailOnError=burner@example.com\nlogVerbose=true\n");
  // Loads the values into memory. The next read finds no file and has to write one from these
  // values rather than from the built-in defaults.
  config->initialize();
  ASSERT_EQ(errorOf(*config), "");
  std::filesystem::remove(configPath);
  ASSERT_EQ(readError(*config), "");

  std::string file = readText(configPath);
  EXPECT_TRUE(contains(file, "\nmaxCopies=7\n")) << file;
  // Two writers, separated by a semicolon, must survive being written and read again:
  // writerCount() is checked to be 2 at the end.
  EXPECT_TRUE(contains(file, "\nCDwriters=0,0,0;0,1,0\n")) << file;
  EXPECT_TRUE(contains(file, "\nCDROMs=auto\n")) << file;
  EXPECT_TRUE(contains(file, "\ncdrecordPath=wodim\n")) << file;
  EXPECT_TRUE(contains(file, "\neMailOnError=burner@example.com\n")) << file;
  // A key that has a value is written as a plain line. An unset one, like logoURL below, appears
  // as an example behind '#', so finding the commented form here would mean the address was lost.
  EXPECT_FALSE(contains(file, "#eMailOnError")) << file;
  // The configuration said logVerbose=true. The regenerated file expresses that as logLevel=4.
  EXPECT_TRUE(contains(file, "\nlogLevel=4\n")) << file;
  EXPECT_TRUE(contains(file, "\n#logoURL=http://www.example.org/logo.jpg\n")) << file;
  // DVDSupport=false leaves the lines of the DVD programs out altogether, not even commented. That
  // is why mkisofsPath is expected directly after cdrecordPath below.
  EXPECT_FALSE(contains(file, "DVDplusRW_formatPath")) << file;
  EXPECT_FALSE(contains(file, "growisofsPath")) << file;
  EXPECT_TRUE(contains(file, "\ncdrecordPath=wodim\nmkisofsPath=mkisofs\n")) << file;

  // The regenerated file read the writers back.
  EXPECT_EQ(config->writerCount(), 2);
  EXPECT_EQ(config->maxCopies(), 7);
}

TEST_F(GeneratedFilesTest, FileKeepsConfiguredProgramPageShowsResolvedOne) {
  auto config = configWith("cdrecordPath=cdrecord\n");
  config->initialize();
  ASSERT_EQ(errorOf(*config), "");
  // Changes the value in use, as program resolution does, but not the configured one. The file
  // must keep the configured name, or a resolved "-dummy" path would become the setting at the
  // next start.
  config->setActiveValue("cdrecordPath", String("/usr/bin/cdrecord-dummy"));
  std::filesystem::remove(configPath);
  ASSERT_EQ(readError(*config), "");
  EXPECT_TRUE(contains(readText(configPath), "\ncdrecordPath=cdrecord\n"));

  // Set again so that the page check does not depend on which active value the read above left
  // behind.
  config->setActiveValue("cdrecordPath", String("/usr/bin/cdrecord-dummy"));
  EXPECT_TRUE(contains(config->toHTML().str(), "cdrecordPath = /usr/bin/cdrecord-dummy<br>\n"));
}

TEST_F(GeneratedFilesTest, PageHasNoUserOrGroup) {
  auto config = configWith("CDwriters=0,0,0;0,1,0\nstatusPortNo=8080\n");
  ASSERT_EQ(readError(*config), "");
  std::string page = config->toHTML().str();
  const std::string head =
      "<html>\n<head><title>Configuration of Kilnhost</title></head><body>\n\n"
      "<h1># Configuration of Kilnhost</h1>\n\n<h2># 1. Features</h2>\naudioCDSupport = true<br>\n";
  // Comparing a prefix with EXPECT_EQ, rather than searching for it, makes a failure print both
  // texts and also fixes where the page starts.
  EXPECT_EQ(page.substr(0, head.size()), head);
  EXPECT_TRUE(contains(page,
                       "<h2># 2. Server</h2>\nportNo = 12411<br>\n#listenAddress = 127.0.0.1<br>\n"
                       "<i>the one IPv4 address the ports listen on; unset: every local "
                       "address</i><br>\nstatusPortNo = 8080<br>\n"
                       "maxOpenConnections = 10<br>\nidleTimeout = 600<br>\n<i>seconds a "
                       "native client may go without a command while no job of its runs or "
                       "waits before it is closed; 0: never</i><br>\n"
                       "#tlsCertificate = /etc/Kilnhost/tls/fullchain.pem<br>\n"
                       "#tlsKey = /etc/Kilnhost/tls/privkey.pem<br>\n<i>PEM files of the "
                       "certificate (with its chain) and its private key: with both, the ports "
                       "speak TLS too; the key is read at start-up and must be root's, mode "
                       "0600 or 0640</i><br>\nrequireTLS = false<br>\n<i>passwords and the "
                       "browser client only over TLS</i><br>\n"
                       "<h2># 3. Directories</h2>\n"))
      << page;
  // These search the whole page for the bare words, so a hint or heading that merely contains
  // "user" or "group" fails as well. Keep that in mind when wording new hints.
  EXPECT_FALSE(contains(page, "user")) << page;
  EXPECT_FALSE(contains(page, "group")) << page;
  EXPECT_TRUE(contains(page, "CDwriters = 0,0,0;0,1,0<br>\n")) << page;
  EXPECT_TRUE(contains(page, "maxOpenSessions = auto<br>\n")) << page;
  EXPECT_TRUE(contains(page, "#eMailOnError = kilnhost-admin@example.org<br>\n")) << page;
  EXPECT_TRUE(contains(page, "growisofsPath = growisofs<br>\n")) << page;
  const std::string tail = "waitForCD = 10<br>\n</body>\n</html>\n";
  // Has to be an ASSERT: the tail is 35 characters long, and with a shorter page the unsigned
  // subtraction below would wrap round and substr would throw std::out_of_range.
  ASSERT_GE(page.size(), tail.size());
  EXPECT_EQ(page.substr(page.size() - tail.size()), tail);
}

TEST_F(GeneratedFilesTest, StartupFileNamesUserAndGroupOfIdZero) {
  // Where cdwriter exists, start-up writes that name instead of the one of id 0.
  // MissingOrEmptyFilesAreWrittenThenRead covers that case through goldenAtStartup().
  if (getpwnam("cdwriter") != nullptr || getgrnam("cdwriter") != nullptr) {
    GTEST_SKIP() << "this system has a user or group cdwriter";
  }
  Config config{log, String(configPath)};
  config.initialize();
  EXPECT_FALSE(config.configError().has_value());
  std::string file = readText(configPath);
  // Searched as one piece, so this also fixes the order: group, user and portNo follow the heading
  // of section 2 without other lines in between.
  EXPECT_TRUE(contains(file, "\n# 2. Server\n\ngroup=" + configtest::groupNameOf(0) +
                                 "\nuser=" + configtest::userNameOf(0) + "\nportNo=12411\n"))
      << file;
  // Read back without error: the names are known.
  EXPECT_EQ(readError(config), "");
}

TEST_F(GeneratedFilesTest, UncreatableFilesAreReported) {
  const std::string missing = dir + "/missing/config";

  Config config{log, String(missing)};
  // The directory "missing" is not created, so each of the three writers fails to open its file.
  // They share one signature, which lets a pointer to member select them. Called directly they
  // throw, whereas initialize() leaves its error in configError().
  const std::pair<void (Config::*)() const, std::string> cases[] = {
      {&Config::createConfigFile, "can't create configFile " + missing},
      {&Config::createGreeting, "can't create " + dir + "/missing/greeting"},
      {&Config::createWaitForCD, "can't create " + dir + "/missing/waitForCD"},
  };
  for (const auto& [create, message] : cases) {
    try {
      (config.*create)();
      // A non-fatal failure, so the remaining cases still run when one function does not throw.
      ADD_FAILURE() << "no exception for " << message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.message, message);
    }
  }
}

// The texts lie in the configuration directory, which belongs to the configured user, and
// the first read runs as root: what stands at a text's path that is not a plain file of one
// name is left alone and named, and the configuration is applied all the same.
TEST_F(GeneratedFilesTest, LinksAtTheTextsArePassedOverAndTheFileStillApplies) {
  // The link targets lie apart from the texts, so the checks at the end can tell whether something
  // was created or written through a link.
  const std::string elsewhere = dir + "/elsewhere";
  std::filesystem::create_directory(elsewhere);
  writeText(elsewhere + "/empty", "");
  struct Case {
    const char* what;
    std::string path;
    std::function<void(const std::string&)> plant;
    std::string reason;
  };
  const Case cases[] = {
      {"greeting -> a file that does not exist", dir + "/greeting",
       [&](const std::string& p) { std::filesystem::create_symlink(elsewhere + "/nologin", p); },
       "a symbolic link"},
      {"waitForCD -> an empty file", dir + "/waitForCD",
       [&](const std::string& p) { std::filesystem::create_symlink(elsewhere + "/empty", p); },
       "a symbolic link"},
      {"waitForCD, a second name of an empty file", dir + "/waitForCD",
       [&](const std::string& p) { std::filesystem::create_hard_link(elsewhere + "/empty", p); },
       "not a plain file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* f : {"/greeting", "/waitForCD"}) {
      // The remove is needed before the write. After the second case waitForCD is a link to
      // elsewhere/empty, and writing through it would put "hello" into the file that must stay
      // empty.
      std::filesystem::remove(dir + f);
      writeText(dir + f, "hello\n");
    }
    std::filesystem::remove(c.path);
    c.plant(c.path);
    auto config = configWith("maxCopies=3\nportNo=12999\n");
    config->initialize();
    // The error gives the path and the reason. The hard link is refused although it looks like an
    // ordinary empty file: what gives it away is that the file has two names.
    EXPECT_EQ(errorOf(*config), "can't create " + c.path + ": " + c.reason);
    // exists() is asked about the target itself, not the link. Opening the dangling link for
    // writing would have created it.
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/nologin"));
    EXPECT_EQ(readText(elsewhere + "/empty"), "");
    // Both values come from the configuration file and differ from what a failed read would leave,
    // so they show that the error about a text did not stop the settings from being applied.
    EXPECT_EQ(config->maxCopies(), 3);
    EXPECT_EQ(config->getActiveInt("portNo"), 12999);
  }
}

}  // namespace
