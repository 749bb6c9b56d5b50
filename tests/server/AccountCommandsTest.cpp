// The account commands on the interpreter: newAccount, login by protocol version, and
// changePassword.
#include <crypt.h>
#include <gmock/gmock.h>

#include <regex>

#include "MailStandIn.h"
#include "ServerFixture.h"
#include "server/Accounts.h"

namespace servertest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The traditional crypt result has 13 characters, of which the first two are the salt; skipping
// them leaves the 11 that the accounts file holds. The result is copied at once because crypt
// reuses its buffer.
std::string legacyHash(const char* password) { return std::string(crypt(password, "qz") + 2); }

class AccountCommandsTest : public ServerTest {
 protected:
  // The file is written and the accounts are published before the connection is made, so its first
  // command already finds both.
  void SetUp() override {
    ServerTest::SetUp();
    accountsPath = work / "accounts";
    writeFile(accountsPath, "bob:" + legacyHash("secret") + ":bob@example.org\n");
    accounts = std::make_unique<Accounts>(String(accountsPath), log);
    context.publish(accounts.get());
    connection = std::make_unique<Connection>(context);
  }
  void TearDown() override {
    connection.reset();
    ServerTest::TearDown();
  }

  // Returns the closing replies in the order of the commands, so the tests can match them by
  // position.
  std::vector<std::string> answersTo(const std::string& input) {
    connection->received();
    return Connection::finals(linesOf(connection->talk(input)));
  }

  std::string accountsPath;
  // Owns the object; the context is handed only a raw pointer. Declared before context and
  // connection, it is destroyed after both.
  std::unique_ptr<Accounts> accounts;
  ServerContext context{config(), log};
  std::unique_ptr<Connection> connection;
};

TEST_F(AccountCommandsTest, LoginWithProtocol3LogsIn) {
  EXPECT_THAT(answersTo("setProtocol 3\nlogin bob secret\n"),
              ElementsAre("OK ", "OK LOGIN completed"));
  EXPECT_EQ(inspect(*connection->server).userName().str(), "bob");
  // The session keeps the stored hash, never the password that was typed.
  EXPECT_EQ(inspect(*connection->server).passwordHash().str(), legacyHash("secret"));
}

TEST_F(AccountCommandsTest, FailedLoginsLeaveTheClientAnonymous) {
  // Protocol 4 checks the password as protocol 3 does. The closing changePassword shows that a
  // failed login gives no rights, and "unknown" is what an anonymous session holds in both fields.
  EXPECT_THAT(answersTo("setProtocol 4\nlogin bob wrong\nlogin bob wrong\nlogin alice secret\n"
                        "changePassword x\n"),
              ElementsAre("OK ", "ERR Invalid password.", "ERR Invalid password.",
                          "ERR Unknown user.", "ERR Not logged in."));
  EXPECT_EQ(inspect(*connection->server).userName().str(), "unknown");
  EXPECT_EQ(inspect(*connection->server).passwordHash().str(), "unknown");
}

TEST_F(AccountCommandsTest, OldProtocolsLoginWithoutReadingTheFile) {
  // The file is gone: a read would fail with "Cannot open".
  std::filesystem::remove(accountsPath);
  // The first login comes before any setProtocol, so a new connection behaves like the old
  // protocols. The reply is OK for any name and password, yet the session stays anonymous and
  // changePassword is refused.
  EXPECT_THAT(answersTo("login bob secret\nsetProtocol 2\nlogin anyone anything\n"
                        "changePassword new\n"),
              ElementsAre("OK LOGIN completed", "OK ", "OK LOGIN completed", "ERR Not logged in."));
  EXPECT_EQ(inspect(*connection->server).passwordHash().str(), "unknown");
  EXPECT_EQ(inspect(*connection->server).userName().str(), "unknown");
}

TEST_F(AccountCommandsTest, ChangePasswordStoresTheNewOneAndKeepsTheSessionHash) {
  EXPECT_THAT(answersTo("setProtocol 3\nlogin bob secret\nchangePassword n3w\n"),
              ElementsAre("OK ", "OK LOGIN completed", "OK "));
  // Still the hash from the login, although the file already holds another one.
  EXPECT_EQ(inspect(*connection->server).passwordHash().str(), legacyHash("secret"));
  EXPECT_NO_THROW(accounts->login("bob", "n3w"));
  EXPECT_THROW(accounts->login("bob", "secret"), Exception);
  // Only the shape can be checked, as new hashes are salted and differ each time. The name and
  // mail fields must survive the rewrite.
  EXPECT_THAT(readFile(accountsPath), MatchesRegex("bob:[^:]+:bob@example\\.org\n"));
}

TEST_F(AccountCommandsTest, NewAccountMailsAPasswordThatLogsIn) {
  // Takes the place of the mail program and keeps its input, the one place where the invented
  // password can be read.
  MailStandIn mail;
  EXPECT_THAT(answersTo("newAccount alice alice@example.org\n"), ElementsAre("OK added"));
  std::smatch m;
  std::string input = mail.input();
  // Has to hold before going on, since the captured password is used for the log check and for the
  // second login.
  ASSERT_TRUE(std::regex_match(input, m, std::regex("User: alice, Password: ([A-Z]{8})\n")));
  EXPECT_THAT(log.text(), Not(HasSubstr(m[1].str())));

  // A second connection on the same context: the account must be usable beyond the session that
  // created it.
  Connection next(context);
  next.received();
  EXPECT_THAT(
      Connection::finals(linesOf(next.talk("setProtocol 3\nlogin alice " + m[1].str() + "\n"))),
      ElementsAre("OK ", "OK LOGIN completed"));
}

TEST_F(AccountCommandsTest, NewAccountFailuresReachTheClient) {
  // Makes the mail program fail with status 1.
  MailStandIn failing(1);
  EXPECT_THAT(
      answersTo("newAccount archive a@example.org\nnewAccount a-b a@example.org\n"
                "newAccount bob other@example.org\nnewAccount carol -oX\n"
                "newAccount carol carol@example.org\n"),
      ElementsAre("ERR reserved user name", "ERR invalid user name", "ERR ID already in use.",
                  "ERR invalid mail address", "ERR Sending an eMail to carol@example.org failed."));
  // The first four requests are refused before any mail is tried; only carol's gets that far. Her
  // account is taken out again, so the file ends as it began.
  EXPECT_EQ(failing.calls(), 1);
  EXPECT_EQ(readFile(accountsPath), "bob:" + legacyHash("secret") + ":bob@example.org\n");
}

TEST_F(AccountCommandsTest, NoAccountsObjectIsAnErrorReply) {
  connection = std::make_unique<Connection>(config(), log);  // a process without accounts
  // Replies are still one per command, so the client is not left waiting when there are no
  // accounts to ask.
  std::vector<std::string> answers =
      answersTo("setProtocol 3\nlogin bob secret\nnewAccount alice alice@example.org\n");
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_THAT(answers[1], HasSubstr("ERR Cannot open"));
  EXPECT_THAT(answers[2], HasSubstr("ERR Cannot open"));
  EXPECT_EQ(inspect(*connection->server).passwordHash().str(), "unknown");
}

}  // namespace
}  // namespace servertest
