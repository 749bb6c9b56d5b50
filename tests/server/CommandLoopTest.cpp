// Reading command lines and dispatching them: line cuts, control characters, the command
// table's checks, unknown commands, project recording, password masking, anonymous use.
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>

#include "support/FileSizeLimit.h"
#include "ServerFixture.h"

namespace servertest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;


// The files saved for unknown commands, by name.
std::vector<std::filesystem::path> savedLines(const TempDir& logDir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // Given an error code, the iterator does not throw when the directory is missing but starts at
  // its end, so a run that saved nothing returns an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(logDir / "lineStr", ec)) {
    files.push_back(entry.path());
  }
  // Directories are read in no fixed order; sorting makes the result depend on the file names
  // alone.
  std::sort(files.begin(), files.end());
  return files;
}

// One input and the exact replies it must bring, in order. A missing or extra reply fails too, so
// a short list also shows that the later lines were not answered. The name becomes the test's
// suffix and must be unique, made of letters, digits and underscores.
struct LineCase {
  const char* name;
  std::string input;
  std::vector<std::string> answers;
};

// Found by gtest through its argument type; prints the name, so that the control characters in
// some inputs stay out of the test output.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineReading : public ServerTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineReading, Answers) { EXPECT_THAT(answersTo(GetParam().input), ElementsAreArray(GetParam().answers)); }

// Cases with fewer replies than lines are those where the connection ends early: after the tab the
// second noop gets no answer. The NUL case needs its explicit length, 4 + 1 + 1 + 4 + 1 + 5 = 16
// bytes, because a plain literal would stop at the NUL; its \x01 lies behind the cut and so is not
// refused as a control character.
INSTANTIATE_TEST_SUITE_P(
    Lines, LineReading,
    ::testing::Values(
        LineCase{"capitals", "NOOP\nNoOp with words\n", {"OK ", "OK "}},
        LineCase{"emptyLine", "\n   \n", {"ERR empty command", "ERR empty command"}},
        LineCase{"crlf", "noop\r\nnoop\r\n", {"OK ", "OK "}},
        LineCase{"nulCutsTheLine", std::string("noop\0\x01junk\nnoop\n", 16), {"OK ", "OK "}},
        LineCase{"highBytesPass", "noop \xe9\xff\n", {"OK "}},
        LineCase{"lastLineWithoutLineFeed", "noop", {"OK "}},
        LineCase{"tabEndsTheConnection",
                 "noop\tx\nnoop\n",
                 {"ERR command contains control-characters"}},
        LineCase{"escapeEndsTheConnection",
                 "noop\nno\x1bop\nnoop\n",
                 {"OK ", "ERR command contains control-characters"}},
        LineCase{"quitEndsTheConnection", "quit\nnoop\n", {"OK "}},
        LineCase{"unknown", "frobnicate a b\n", {"ERR unknown command"}},
        LineCase{"addOutsideARecording", "add x\n", {"ERR unknown command"}},
        LineCase{"countErrors",
                 "system a b c\nuser a b c\nlist\nlistProjects x\nlogin alice\n"
                 "mkdir a 1\nchangePassword\n",
                 {"ERR error in command", "ERR error in command", "ERR error in command",
                  "ERR error in command", "ERR error in command", "ERR error in command",
                  "ERR error in command"}},
        LineCase{"countErrorNamingTheCommand",
                 "getSessionInfo\nGETSESSIONINFO a b\n",
                 {"ERR in command getSessionInfo", "ERR in command GETSESSIONINFO"}},
        LineCase{"tableChecks",
                 "mkdir a 755 0\nremove x\nchangePassword secret\nsaveProject p\n"
                 "list a/../b\nburnCopy\nburnSession\n",
                 {"ERR no open session", "ERR no open session", "ERR Not logged in.",
                  "ERR Not logged in.", "ERR file name contains /../", "ERR not supported",
                  "ERR no open session"}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// The test holds the connection itself so that the server object can still be asked for its state
// once the input has ended.
TEST_F(ServerTest, EndOfInputEndsTheLoop) {
  Connection connection(config(), log);
  EXPECT_THAT(answersTo("", connection), IsEmpty());
  EXPECT_TRUE(inspect(*connection.server).closed());
  EXPECT_THAT(log.text(), HasSubstr("fgets(..., inStream) == NULL"));
}

TEST_F(ServerTest, QuitIsLogged) {
  answersTo("quit\n");
  EXPECT_THAT(log.text(), HasSubstr("connection terminated by client"));
}

// The first part is 5 + 1018 = 1023 characters, what fgets takes into a buffer of 1024 with its
// closing NUL. The 477 x's and the line feed are left for the next read, which sees them as a
// command of their own: 1023 + 477 + 1 = 1501.
TEST_F(ServerTest, LongLineIsTwoCommands) {
  const std::string rest(477, 'x');
  std::string line = "noop " + std::string(1018, 'y') + rest + "\n";
  ASSERT_EQ(line.size(), 1501u);
  EXPECT_THAT(answersTo(line + "noop\n"), ElementsAre("OK ", "ERR unknown command", "OK "));

  // The second part was the unknown command and was saved whole.
  std::vector<std::filesystem::path> files = savedLines(work);
  ASSERT_EQ(files.size(), 1u);
  std::string saved = readFile(files[0]);
  // The file holds the whole 1024-byte buffer, not just the text: 477 x's, then 547 NULs, so the
  // line feed is gone as well.
  ASSERT_EQ(saved.size(), 1024u);
  EXPECT_EQ(saved.substr(0, rest.size()), rest);
  EXPECT_EQ(saved.find_first_not_of('\0', rest.size()), std::string::npos)
      << "nothing of the earlier line is left in the buffer";
}

TEST_F(ServerTest, UnknownCommandsAreSavedOneFileEach) {
  EXPECT_THAT(answersTo("frobnicate 1\nwibble 2\n"),
              ElementsAre("ERR unknown command", "ERR unknown command"));
  std::vector<std::filesystem::path> files = savedLines(work);
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) {
    // The digits vary from run to run, so only the shape of the name is checked.
    EXPECT_THAT(file.filename().string(), ::testing::MatchesRegex("pid[0-9]{4,}\\.[0-9]{3}"));
  }
  // Joined before the search, because the order by name need not be the order in which the
  // commands came.
  std::string both = readFile(files[0]) + readFile(files[1]);
  EXPECT_THAT(both, HasSubstr("frobnicate 1"));
  EXPECT_THAT(both, HasSubstr("wibble 2"));
  EXPECT_THAT(log.text(), HasSubstr("exception: unknown command"));
}

// The data runs straight into the next command without a line feed. If it were not skipped,
// "0123456789noop" and "noopnoop" would each be an unknown command instead of an "OK ". The first
// path also contains /../, yet the missing session is what gets reported.
TEST_F(ServerTest, RefusedUploadSkipsItsData) {
  Connection connection(config(), log);
  // No session: the ten data bytes are read past, so the next line is a command again.
  EXPECT_THAT(answersTo("putFile a/../b 10 644 0\n0123456789noop\n"
                        "putTrack wav 4\nnoopnoop\n",
                        connection),
              ElementsAre("ERR no open session", "OK ", "ERR no open session", "OK "));
  // Ten bytes from putFile and four from putTrack: refused data still counts as received.
  EXPECT_EQ(inspect(*connection.server).bytesReceived(), 14);
}

// The first size, 5, is exactly the length of "noop\n". Had it been accepted, that line would have
// been swallowed and its "OK " would be missing. The second command has the right count of
// arguments, but its size is no number.
TEST_F(ServerTest, UploadWithWrongCountNeverTakesTheSize) {
  Connection connection(config(), log);
  // Three arguments: the size is not accepted and the "data" is read as command lines.
  EXPECT_THAT(answersTo("putFile a 5 644\nnoop\nputFile a x 644 0\nnoop\n", connection),
              ElementsAre("ERR error in command", "OK ", "ERR error in command", "OK "));
  EXPECT_EQ(inspect(*connection.server).bytesReceived(), 0);
}

// The name is put together as system-id-name. NOID drops the id from it and leaves the user ID
// "unknown"; a bare "user" gives "unknown" for both parts. In the last case a second "user"
// changes the ID to 502, while the name keeps the 501-ann of the first.
TEST_F(ServerTest, IdentificationMakesTheUserName) {
  struct Case {
    std::string input;
    const char* userName;
    const char* userID;
  } cases[] = {
      {"system Linux 6.1\nuser 1000 bob\n", "Linux-1000-bob", "1000"},
      {"system Linux\nuser NOID bob\n", "Linux-bob", "unknown"},
      {"user\n", "unknown-unknown", "unknown"},
      {"system Mac\\_OS 14\nuser 501 ann\nuser 502 eve\n", "Mac OS-501-ann", "502"},
  };
  for (const Case& c : cases) {
    // A new connection for each case, since names and IDs given earlier would carry over into the
    // next one.
    Connection connection(config(), log);
    std::vector<std::string> answers = answersTo(c.input, connection);
    for (const std::string& a : answers) EXPECT_EQ(a, "OK ") << c.input;
    EXPECT_EQ(inspect(*connection.server).userName().str(), c.userName) << c.input;
    EXPECT_EQ(inspect(*connection.server).clientUserID().str(), c.userID) << c.input;
  }
}

TEST_F(ServerTest, ProjectRecordingKeepsEditingLines) {
  const std::string project = work / "project";
  Connection connection(config(), log);
  // An open project file is what makes the server record. The test sets it directly, because
  // saveProject is refused without a login.
  inspect(*connection.server).projectFile().reset(std::fopen(project.c_str(), "we"));
  ASSERT_TRUE(inspect(*connection.server).projectFile());

  std::vector<std::string> answers =
      answersTo("mkdir dir 755 0\nlist x\nMKDIR  other  1 2\nrm a\nnoop\nmkdir dir2 755 0\n",
                connection);
  ASSERT_EQ(answers.size(), 6u);
  // answers[1] belongs to "list" itself, which runs without ending the recording.
  EXPECT_EQ(answers[0], "OK ");
  EXPECT_EQ(answers[2], "OK ");
  EXPECT_EQ(answers[3], "OK ");
  EXPECT_EQ(answers[4], "OK ");
  // After noop the recording is over: mkdir is a command again.
  EXPECT_EQ(answers[5], "ERR no open session");
  EXPECT_FALSE(inspect(*connection.server).projectFile());
  // Lines are kept as they were sent, with their capitals and double blanks. Neither "list", which
  // runs, nor "noop", which ends the recording, is written.
  EXPECT_EQ(readFile(project), "mkdir dir 755 0\nMKDIR  other  1 2\nrm a\n");
  // A recorded mkdir is only written down: no directory was made.
  EXPECT_FALSE(std::filesystem::exists(work / "spool/dir"));
}

TEST_F(ServerTest, AProjectLineThatCannotBeWrittenIsAnErrorAndEndsTheRecording) {
  const std::string project = work / "project";
  Connection connection(config(), log);
  inspect(*connection.server).projectFile().reset(std::fopen(project.c_str(), "we"));
  ASSERT_TRUE(inspect(*connection.server).projectFile());
  std::vector<std::string> answers;
  {
    // The first line has 33 characters and so cannot fit into 8 bytes. The inner block keeps the
    // limit object alive only while the commands run, not during the checks.
    FileSizeLimit limit(8);  // the line is longer
    answers = answersTo("mkdir a-long-directory-name 755 0\nmkdir b 755 0\n", connection);
  }
  // No longer recorded after the failure: the second mkdir is a command again.
  EXPECT_THAT(answers, ElementsAre("ERR cannot write the project file: File too large",
                                   "ERR no open session"));
  EXPECT_FALSE(inspect(*connection.server).projectFile());
}

// The commands themselves may fail here; only what they leave in the log and in the saved files
// counts. "bogus" is there to get a file saved: that file holds the whole line buffer, so remains
// of the longer password line before it would show up in it.
TEST_F(ServerTest, PasswordsNeverReachTheLog) {
  Connection connection(config(), log);
  answersTo("login alice s3cret%21\nLOGIN bob hunter2\nchangePassword n3wpass\nbogus\n",
            connection);
  std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("command: <login alice *****>"));
  EXPECT_THAT(text, HasSubstr("command: <LOGIN bob *****>"));
  EXPECT_THAT(text, HasSubstr("command: <changePassword *****>"));
  // "s3cret" is listed without its %21, so the search finds the password both as sent and decoded.
  for (const char* secret : {"s3cret", "hunter2", "n3wpass"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
    for (const auto& file : savedLines(work)) EXPECT_THAT(readFile(file), Not(HasSubstr(secret)));
  }
}

TEST_F(ServerTest, CommandsAreLoggedAtTheirLevel) {
  // Set before the lines are sent. Each command has its own level: at 3 noop is still logged,
  // while mkdir and putFileEnd are not.
  log.settings().level = 3;
  answersTo("mkdir a 1 2\nputFileEnd 1 2\nnoop 3\n");
  std::string text = log.text();
  // Shows that commands do reach the log at this level; without it the two checks for absence
  // would also pass on an empty log.
  EXPECT_THAT(text, HasSubstr("command: <noop 3>"));
  EXPECT_THAT(text, Not(HasSubstr("command: <mkdir")));
  EXPECT_THAT(text, Not(HasSubstr("command: <putFileEnd")));
}

TEST_F(ServerTest, AnonymousUseOffAllowsOnlyIdentification) {
  configure({{"anonymousUse", "false"}});
  std::vector<std::string> answers = answersTo(
      "noop\n\nsystem Linux 6\nuser 1 bob\nclient x\nvm y\nsetSpeed 4\nsetProtocol 4\n"
      "login bob pw\nnewAccount bob bob@example.org\n");
  ASSERT_EQ(answers.size(), 10u);
  const std::string refused = "ERR Anonymous use is not permitted.";
  EXPECT_EQ(answers[0], refused);
  // The empty line gets the refusal too, not "ERR empty command", so the anonymous check comes
  // first.
  EXPECT_EQ(answers[1], refused);
  EXPECT_THAT(std::vector<std::string>(answers.begin() + 2, answers.begin() + 6),
              ElementsAre("OK ", "OK ", "OK ", "OK "));
  EXPECT_EQ(answers[6], refused);
  // setProtocol, login and newAccount may still fail for reasons of their own; they just must not
  // be stopped by the anonymous check.
  for (size_t i = 7; i < answers.size(); ++i) EXPECT_NE(answers[i], refused) << i;
}

}  // namespace
}  // namespace servertest
