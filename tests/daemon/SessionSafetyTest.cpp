// Nothing outside the session and export directories is written, deleted or read, however
// a client builds its names: ".." components, absolute names, links made by linkFile, and
// links in the export directory that lead elsewhere.
#include "daemon/SessionDaemonSupport.h"

using namespace sessiontest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class SessionSafetyTest : public SessionDaemonTest {
 protected:
  void SetUp() override {
    // Outside everything the daemon may touch; the export directory links into it.
    outside = daemon.path("outside");
    std::filesystem::create_directories(outside + "/y");
    writeFile(outside + "/y/keep", "keep");
    writeFile(outside + "/secret.wav", std::string(100, 's'));
    std::filesystem::create_directories(daemon.exportDir() + "/shared/y");
    writeFile(daemon.exportDir() + "/shared/y/keep", "keep");
    std::filesystem::create_symlink(outside, daemon.exportDir() + "/escape");
    std::filesystem::create_symlink(outside + "/secret.wav",
                                    daemon.exportDir() + "/shared/secret.wav");
    startDaemon();
    client = loggedIn();
    ASSERT_TRUE(client->command("newSession work").ok);
  }
  std::vector<std::string> untouched() const {
    return {"secret.wav", "y", "y/keep"};
  }

  std::string outside;
  std::unique_ptr<NativeClient> client;
};

// Each refused upload also consumes its data: the "noop" after it is answered.
TEST_F(SessionSafetyTest, WritesThroughALinkedDirectoryAreRefused) {
  ASSERT_EQ(answer(client->command("linkFile shared x")), "OK file linked");
  const std::string exportBefore = readFile(daemon.exportDir() + "/shared/y/keep");
  const auto exportTree = treeOf(daemon.exportDir() + "/shared");
  const struct {
    std::string line;
    std::string data;
  } cases[] = {
      {"putFile x/new 4 644 0", "noop"},
      {"putFile x/y/keep 4 644 0", "noop"},
      {"putFile /x/y 4 644 0", "noop"},
      {"putFile x//y//keep 4 644 0", "noop"},
      {"putFileStart x/y/keep", ""},
      {"mkdir x/z 755 0", ""},
      {"remove x/y", ""},
      {"remove x", ""},
      {"linkFile shared x/w", ""},
  };
  for (const auto& c : cases) {
    Reply r = c.data.empty() ? client->command(c.line) : client->command(c.line, c.data);
    EXPECT_EQ(answer(r), "ERR file name contains link") << c.line;
    EXPECT_EQ(answer(client->command("noop")), "OK ") << c.line;
  }
  EXPECT_EQ(treeOf(daemon.exportDir() + "/shared"), exportTree);
  EXPECT_EQ(readFile(daemon.exportDir() + "/shared/y/keep"), exportBefore);

  // Reopened, the session starts a new data track: the same names are real directories
  // there, and the linked directory still gets nothing.
  ASSERT_TRUE(client->command("closeSession").ok);
  ASSERT_TRUE(client->command("openSession work").ok);
  EXPECT_EQ(answer(client->command("mkdir x/z 755 0")), "OK directory created");
  EXPECT_EQ(answer(putFile(*client, "x/y/keep", "over")), "OK file stored");
  EXPECT_EQ(answer(client->command("remove x/y")), "OK file removed");
  EXPECT_EQ(treeOf(daemon.exportDir() + "/shared"), exportTree);
  EXPECT_EQ(readFile(daemon.exportDir() + "/shared/y/keep"), exportBefore);
  EXPECT_TRUE(isSymlink(sessionDir("alice-work") + "/track001/x"));
  EXPECT_THAT(treeOf(sessionDir("alice-work") + "/track002"), ElementsAre("x", "x/z"));
}

TEST_F(SessionSafetyTest, ClimbingNamesAreRefusedAndAbsoluteNamesStayInside) {
  const char* climbing[] = {"putFile ../../outside/y/keep 4 644 0", "putFile a/../../b 4 644 0",
                            "putFile .. 4 644 0", "putFileStart ../x", "mkdir ../x 755 0",
                            "remove ..", "remove a/..", "linkFile ../outside x",
                            "linkFile shared ../x", "linkTrack ../outside/secret.wav wav",
                            "list ..", "list shared/../.."};
  for (const char* line : climbing) {
    std::string l = line;
    Reply r = l.rfind("putFile ", 0) == 0 ? client->command(l, "noop") : client->command(l);
    EXPECT_EQ(answer(r), "ERR file name contains /../") << line;
    EXPECT_EQ(answer(client->command("noop")), "OK ") << line;
  }
  EXPECT_EQ(answer(putFile(*client, outside + "/y/keep", "over")), "OK file stored");
  EXPECT_EQ(answer(client->command("mkdir /tmp 755 0")), "OK directory created");
  EXPECT_EQ(answer(client->command("remove " + outside + "/y")), "OK file removed");
  EXPECT_EQ(readFile(outside + "/y/keep"), "keep");
  EXPECT_EQ(readFile(sessionDir("alice-work") + "/track001" + outside + "/y/keep"), "");
  EXPECT_THAT(treeOf(outside), UnorderedElementsAre("secret.wav", "y", "y/keep"));
}

// Export paths that lead out of the export directory through a link count as missing.
TEST_F(SessionSafetyTest, ExportLinksLeadingOutAreNotFollowed) {
  const struct {
    std::string line;
    std::string reply;
  } cases[] = {
      {"linkFile escape x", "ERR File escape does not exist on the server"},
      {"linkFile escape/y x", "ERR File escape/y does not exist on the server"},
      {"linkFile shared/secret.wav s", "ERR File shared/secret.wav does not exist on the server"},
      {"linkFile " + outside + " x", "ERR File " + outside + " does not exist on the server"},
      {"linkTrack escape/secret.wav wav", "ERR Track escape/secret.wav does not exist on the server"},
      {"linkTrack shared/secret.wav data", "ERR Track shared/secret.wav does not exist on the server"},
      {"list escape", "ERR not a directory"},
      {"list escape/y", "ERR not a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(client->command(c.line)), c.reply) << c.line;
  EXPECT_THAT(treeOf(sessionDir("alice-work")), ElementsAre("Kilnhost.info"));

  // In a listing such an entry is shown as one that cannot be examined.
  Reply r = client->command("list shared");
  EXPECT_EQ(answer(r), "OK list done");
  struct stat st;
  ASSERT_EQ(::stat((daemon.exportDir() + "/shared/y").c_str(), &st), 0);
  EXPECT_THAT(r.lines, UnorderedElementsAre("HINT f 0 secret.wav",
                                            "HINT d " + std::to_string(st.st_size) + " y"));
  r = client->command("list .");
  EXPECT_THAT(r.lines, ::testing::Contains("HINT f 0 escape"));

  // Links that stay inside are followed as usual.
  std::filesystem::create_symlink(daemon.exportDir() + "/shared/y", daemon.exportDir() + "/inner");
  EXPECT_EQ(answer(client->command("linkFile inner i")), "OK file linked");
  EXPECT_TRUE(isSymlink(sessionDir("alice-work") + "/track001/i"));
  EXPECT_THAT(treeOf(outside), UnorderedElementsAre("secret.wav", "y", "y/keep"));
}

// A name made from the client's own identification cannot point the project commands at
// another directory.
TEST_F(SessionSafetyTest, ProjectListingStaysInTheUsersDirectory) {
  // With "x-" below homeDir the name x-/../../.. resolves, so only the check keeps the
  // listing out of other directories.
  std::filesystem::create_directories(daemon.homeDir() + "/x-");
  auto anon = anonymous();
  ASSERT_TRUE(anon->command("system x").ok);
  ASSERT_TRUE(anon->command("user noID /../../../../../../tmp").ok);
  Reply r = anon->command("listProjects");
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.text, HasSubstr("Cannot open the directory "));
  EXPECT_THAT(r.lines, IsEmpty());
}

// A control character that a client escapes in a name would reach mkisofs's messages as a
// line of its own (a false progress line on the client and the status page). Each command
// that names a file, directory, link or session refuses the name as decoded, reads past
// the data of an upload, and keeps the session open; escaped UTF-8 names pass.
TEST_F(SessionDaemonTest, NamesWithControlCharactersAreRefusedAsDecoded) {
  writeFile(daemon.exportDir() + "/shared", "exported");
  startDaemon({"useUTF8=true"});
  auto client = loggedIn();
  ASSERT_TRUE(client->command("newSession work").ok);
  ASSERT_TRUE(client->command("setProtocol 4").ok);
  const struct {
    std::string line;
    std::string data;
  } cases[] = {
      {"putFile a%0Ab 4 644 0", "noop"},
      {"putFile %0D%0AKByte 4 644 0", "noop"},
      {"putFile d/%u000A/f 4 644 0", "noop"},
      {"putFileStart tab%09", ""},
      {"mkdir esc%1B%5B2J 755 0", ""},
      {"mkdir x/del%7F 755 0", ""},
      {"remove %01", ""},
      {"linkFile shared l%0A", ""},
      {"newSession new%0Aname", ""},
      {"openSession s%u007F", ""},
  };
  for (const auto& c : cases) {
    Reply r = c.data.empty() ? client->command(c.line) : client->command(c.line, c.data);
    EXPECT_EQ(answer(r), "ERR invalid file name") << c.line;
    EXPECT_EQ(answer(client->command("noop")), "OK ") << c.line;
  }
  // Protocol 3 has no escape for a control character, but a DEL byte in the line passes.
  ASSERT_TRUE(client->command("setProtocol 3").ok);
  EXPECT_EQ(answer(client->command("putFile del\x7f 4 644 0", "noop")), "ERR invalid file name");
  EXPECT_EQ(answer(client->command("noop")), "OK ");
  EXPECT_THAT(treeOf(sessionDir("alice-work")), ElementsAre("Kilnhost.info"));

  // The session is still the open one, and takes names in UTF-8.
  ASSERT_TRUE(client->command("setProtocol 4").ok);
  EXPECT_EQ(answer(client->command("putFile caf%u00E9 4 644 0", "data")), "OK file stored");
  EXPECT_EQ(answer(client->command("mkdir na%u00EFve/%u20AC 755 0")), "OK directory created");
  EXPECT_EQ(readFile(sessionDir("alice-work") + "/track001/caf\xc3\xa9"), "data");
  EXPECT_TRUE(std::filesystem::is_directory(sessionDir("alice-work") +
                                            "/track001/na\xc3\xafve/\xe2\x82\xac"));
  EXPECT_EQ(answer(client->command("newSession r%u00E9sum%u00E9")), "OK ");
  EXPECT_TRUE(exists(sessionDir("alice-r\xc3\xa9sum\xc3\xa9") + "/Kilnhost.info"));
}
