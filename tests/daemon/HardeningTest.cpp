// What an attacker or a careless client tried against the daemon: reaching another user's
// sessions, names that stand for the data track itself, special mode bits, hand-edited
// accounts files, unknown lines without end, FIFOs among the exported files, control
// characters for the log, and listed names sent back.
#include <sys/stat.h>

#include <set>
#include <sstream>

#include "daemon/SessionDaemonSupport.h"
#include "server/Server.h"

using namespace sessiontest;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

class HardeningTest : public SessionDaemonTest {
 protected:
  /// The session names `client` is shown by listSessions.
  static std::vector<std::string> listed(NativeClient& client) {
    Reply r = client.command("listSessions");
    EXPECT_TRUE(r.ok) << r.text;
    return r.lines;
  }
  static int mode(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
};

// Two accounts whose names agree in their first 64 characters, and an account "j_doe"
// against anonymous clients that call themselves "j" "doe": nobody reaches another's files.
TEST_F(HardeningTest, NoClientReachesTheSessionsOfAnotherAccount) {
  startDaemon();
  const std::string common(64, 'x');
  auto a = loggedIn(common + "A");
  ASSERT_EQ(answer(a->command("newSession work")), "OK ");
  ASSERT_EQ(answer(putFile(*a, "secret.txt", "A's data")), "OK file stored");
  ASSERT_TRUE(a->command("closeSession").ok);
  auto doe = loggedIn("j_doe");
  ASSERT_EQ(answer(doe->command("newSession work")), "OK ");
  ASSERT_EQ(answer(putFile(*doe, "secret.txt", "doe's data")), "OK file stored");
  ASSERT_TRUE(doe->command("closeSession").ok);
  const std::string doeInfo = info("j_doe-work");
  ASSERT_EQ(doeInfo, infoLines(1 + 2 * entryKB(), 1, 1));  // data, the track and the file

  auto b = loggedIn(common + "B");
  EXPECT_THAT(listed(*b), IsEmpty());
  Reply r = b->command("getSessionInfo work");
  EXPECT_THAT(r.lines, ElementsAre("HINT files 0", "HINT tracks 0", "HINT size 0"));
  r = b->command("openSession work");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_THAT(r.lines, ElementsAre("HINT files 0", "HINT tracks 0"));
  EXPECT_EQ(answer(b->command("closeSession")), "OK ");
  EXPECT_THAT(listed(*a), ElementsAre("HINT work"));

  // Anonymous clients: one that named itself as j_doe's prefix would read, one that never
  // named itself ("unknown").
  for (const bool identified : {true, false}) {
    auto anon = anonymous();
    if (identified) {
      ASSERT_TRUE(anon->command("system j").ok);
      ASSERT_TRUE(anon->command("user noID doe").ok);
    }
    EXPECT_THAT(listed(*anon), IsEmpty()) << identified;
    r = anon->command("getSessionInfo work");
    EXPECT_THAT(r.lines, ElementsAre("HINT files 0", "HINT tracks 0", "HINT size 0")) << identified;
    r = anon->command("openSession work");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_THAT(r.lines, ElementsAre("HINT files 0", "HINT tracks 0")) << identified;
    EXPECT_TRUE(anon->command("quit").ok);
    anon->close();
  }
  ASSERT_TRUE(daemon.waitForOutput("Server::~Server terminated"));
  EXPECT_EQ(readFile(sessionDir("j_doe-work") + "/track001/secret.txt"), "doe's data");
  EXPECT_EQ(info("j_doe-work"), doeInfo);
  EXPECT_THAT(listed(*doe), ElementsAre("HINT work"));

  // "unknown" is what every unidentified client is called: no account may have that name.
  auto fresh = anonymous();
  EXPECT_EQ(answer(fresh->command("newAccount unknown u@example.org")), "ERR reserved user name");
}

// Session directories made before ids told every user apart open as they always did.
TEST_F(HardeningTest, ExistingSessionDirectoriesStillOpen) {
  std::filesystem::create_directories(sessionDir("alice-old") + "/track001");
  writeFile(sessionDir("alice-old") + "/track001/kept.txt", "kept");
  writeFile(sessionDir("alice-old") + "/Kilnhost.info", infoLines(1, 1, 1));
  startDaemon();
  auto alice = loggedIn("alice");
  EXPECT_THAT(listed(*alice), ElementsAre("HINT old"));
  Reply r = alice->command("openSession old");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_THAT(r.lines, ElementsAre("HINT files 1", "HINT tracks 1"));
  EXPECT_EQ(answer(putFile(*alice, "new.txt", "new")), "OK file stored");
  EXPECT_TRUE(alice->command("closeSession").ok);
  EXPECT_EQ(readFile(sessionDir("alice-old") + "/track001/kept.txt"), "kept");
  EXPECT_EQ(readFile(sessionDir("alice-old") + "/track002/new.txt"), "new");
}

// "/" and "." name the data track itself: storing a file there would replace the whole
// track, linking there links nothing. The refused upload's data is still read past.
TEST_F(HardeningTest, NamesOfTheTrackItselfAreRefused) {
  writeFile(daemon.exportDir() + "/file.txt", "exported");
  startDaemon();
  auto client = loggedIn();
  ASSERT_TRUE(client->command("newSession work").ok);
  ASSERT_EQ(answer(putFile(*client, "keep.txt", "keep")), "OK file stored");
  for (const char* name : {"/", ".", "./", "//", "/./."}) {
    EXPECT_EQ(answer(putFile(*client, name, "abc")), "ERR invalid file name") << name;
    EXPECT_EQ(answer(client->command("noop")), "OK ") << name;
    EXPECT_EQ(answer(client->command(std::string("putFileStart ") + name)), "ERR invalid file name")
        << name;
    EXPECT_EQ(answer(client->command(std::string("linkFile file.txt ") + name)),
              "ERR invalid file name")
        << name;
    EXPECT_EQ(answer(client->command(std::string("remove ") + name)), "ERR invalid file name")
        << name;
  }
  EXPECT_TRUE(client->command("closeSession").ok);
  EXPECT_THAT(treeOf(sessionDir("alice-work")),
              ElementsAre("Kilnhost.info", "track001", "track001/keep.txt"));
  EXPECT_EQ(readFile(sessionDir("alice-work") + "/track001/keep.txt"), "keep");
}

// Set-user-id, set-group-id and sticky bits of an uploaded mode are dropped.
TEST_F(HardeningTest, UploadedModesKeepOnlyThePermissionBits) {
  startDaemon();
  auto client = loggedIn();
  ASSERT_TRUE(client->command("newSession work").ok);
  const std::pair<const char*, int> cases[] = {
      {"7777", 0777}, {"4755", 0755}, {"2640", 0640}, {"1600", 0600}, {"644", 0644}};
  for (const auto& [uploaded, kept] : cases) {
    std::string name = std::string("f") + uploaded;
    ASSERT_EQ(answer(putFile(*client, name, "abc", uploaded)), "OK file stored") << uploaded;
    EXPECT_EQ(mode(sessionDir("alice-work") + "/track001/" + name), kept) << uploaded;
  }
  ASSERT_TRUE(client->command("putFileStart g").ok);
  ASSERT_TRUE(client->command("putFileEnd 6755 0").ok);
  EXPECT_EQ(mode(sessionDir("alice-work") + "/track001/g"), 0755);
}

// An administrator's edit left the last line without its line feed; a name beginning with
// "#" would turn its own line into a comment.
TEST_F(HardeningTest, HandEditedAccountsFileKeepsEveryLine) {
  writeFile(daemon.configDir() + "/accounts", "#admin:x:y\nbob:HJvnexM7NAc:bob@example.org");
  startDaemon();
  auto carol = loggedIn("carol");  // newAccount, then a login with the mailed password
  EXPECT_EQ(answer(carol->command("changePassword s3cret")), "OK ");
  auto bob = anonymous();
  EXPECT_EQ(answer(bob->command("login bob secret")), "OK LOGIN completed");
  std::vector<std::string> lines;
  std::istringstream in(readFile(daemon.configDir() + "/accounts"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << readFile(daemon.configDir() + "/accounts");
  EXPECT_EQ(lines[0], "#admin:x:y");
  EXPECT_EQ(lines[1], "bob:HJvnexM7NAc:bob@example.org");
  EXPECT_THAT(lines[2], ::testing::StartsWith("carol:"));
  EXPECT_EQ(readFile(daemon.configDir() + "/accounts").back(), '\n');

  auto again = anonymous();
  EXPECT_EQ(answer(again->command("login carol s3cret")), "OK LOGIN completed");
  EXPECT_EQ(answer(again->command("newAccount #eve eve@example.org")), "ERR invalid user name");
}

// Every unknown line is kept for the administrator, but only the latest ones, privately.
TEST_F(HardeningTest, SavedUnknownLinesAreBoundedAndPrivate) {
  startDaemon();
  auto client = anonymous();
  const int sent = Server::kSavedLinesKept + 50;
  std::string lines;
  for (int i = 0; i < sent; ++i) lines += "frobnicate " + std::to_string(i) + "\n";
  client->sendBytes(lines);
  for (int i = 0; i < sent; ++i) {
    ASSERT_EQ(answer(client->readReply()), "ERR unknown command") << i;
  }
  std::vector<std::string> texts;
  for (const auto& entry : std::filesystem::directory_iterator(daemon.logDir() + "/lineStr")) {
    EXPECT_EQ(mode(entry.path()), 0600) << entry.path();
    std::string text = readFile(entry.path());
    texts.push_back(text.substr(0, text.find('\0')));
  }
  EXPECT_EQ(texts.size(), static_cast<size_t>(Server::kSavedLinesKept));
  EXPECT_THAT(texts, Contains("frobnicate " + std::to_string(sent - 1)));
  EXPECT_THAT(texts, Not(Contains("frobnicate 0")));
}

// A FIFO among the exported files would block the connection in open() for ever.
TEST_F(HardeningTest, FifosInTheExportDirectoryAreNeverOpened) {
  ASSERT_EQ(::mkfifo((daemon.exportDir() + "/fifo.wav").c_str(), 0644), 0);
  writeFile(daemon.exportDir() + "/real.txt", "real");
  startDaemon();
  auto client = loggedIn();
  ASSERT_TRUE(client->command("newSession work").ok);
  Reply r = client->command("list .");
  EXPECT_EQ(answer(r), "OK list done");
  EXPECT_THAT(r.lines, Contains("HINT f 0 fifo.wav"));
  EXPECT_THAT(r.lines, Contains("HINT f 4 real.txt"));
  EXPECT_EQ(answer(client->command("linkTrack fifo.wav wav")),
            "ERR Track fifo.wav does not exist on the server");
  EXPECT_EQ(answer(client->command("linkFile fifo.wav f")),
            "ERR File fifo.wav does not exist on the server");
  EXPECT_EQ(answer(client->command("list fifo.wav")), "ERR not a directory");
  EXPECT_EQ(answer(client->command("noop")), "OK ");
}

// Control characters a client smuggles into a logged text arrive escaped.
TEST_F(HardeningTest, ControlCharactersFromClientsAreEscapedInTheLog) {
  startDaemon();
  auto client = anonymous();
  ASSERT_TRUE(client->command("setProtocol 4").ok);
  ASSERT_TRUE(client->command("newSession").ok);
  Reply r = client->command("linkFile %1B]0;owned%07%0D%1B[2J x");
  EXPECT_FALSE(r.ok);
  ASSERT_TRUE(daemon.waitForOutput("does not exist on the server"));
  const std::string log = daemon.output();
  EXPECT_THAT(log, HasSubstr("File \\x1B]0;owned\\x07\\x0D\\x1B[2J does not exist"));
  for (char c : log) {
    unsigned char b = static_cast<unsigned char>(c);
    EXPECT_FALSE((b < 32 && c != '\n' && c != '\t') || b == 127) << int(b);
  }
}

// A name that "list" sends, sent back, names the listed file: three- and four-byte UTF-8 too.
TEST_F(HardeningTest, ListedNamesLinkTheListedFiles) {
  writeFile(daemon.exportDir() + "/\xE2\x82\xAC 5.txt", "euro");
  writeFile(daemon.exportDir() + "/\xF0\x9F\x98\x80.txt", "smile");
  startDaemon({"useUTF8=true"});
  auto client = loggedIn();
  ASSERT_TRUE(client->command("setProtocol 4").ok);
  ASSERT_TRUE(client->command("newSession work").ok);
  Reply r = client->command("list .");
  ASSERT_EQ(answer(r), "OK list done");
  EXPECT_THAT(r.lines, Contains("HINT f 4 %u20AC%205.txt"));
  EXPECT_THAT(r.lines, Contains("HINT f 5 %uD83D%uDE00.txt"));
  int n = 0;
  for (const std::string& line : r.lines) {
    std::string name = line.substr(line.rfind(' ') + 1);
    std::string link = "l" + std::to_string(++n);
    EXPECT_EQ(answer(client->command("linkFile " + name + " " + link)), "OK file linked") << name;
  }
  ASSERT_EQ(n, 2);
  EXPECT_TRUE(client->command("closeSession").ok);
  std::set<std::string> linked = {readFile(sessionDir("alice-work") + "/track001/l1"),
                                  readFile(sessionDir("alice-work") + "/track001/l2")};
  EXPECT_EQ(linked, (std::set<std::string>{"euro", "smile"}));
}

}  // namespace
