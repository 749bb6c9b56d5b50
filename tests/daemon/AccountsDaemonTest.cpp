// Accounts through the real daemon: an account made with newAccount, its password mailed,
// logging in, changing the password for the next connection, old-protocol logins, and
// anonymous use switched off.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "daemon/DaemonFixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs each test against a daemon that refuses anonymous use. That makes noop a probe for the
// state of a connection: it succeeds after a real login and is refused before one.
class AccountsDaemonTest : public DaemonFixture {
 protected:
  // No accounts file beforehand: a fresh installation starts with an empty one.
  void SetUp() override {
    daemon.addConfigLine("anonymousUse=false");
    daemon.addConfigLine("logLevel=4");
    daemon.start();
  }

  /// A client after "setProtocol <protocol>".
  std::unique_ptr<NativeClient> clientWithProtocol(int protocol) {
    auto client = daemon.client();
    EXPECT_TRUE(daemon.greeting().ok) << daemon.greeting().text;
    Reply r = client->command("setProtocol " + std::to_string(protocol));
    EXPECT_TRUE(r.ok) << r.text;
    return client;
  }

  /// Makes the account `name` and returns the password the mail carried.
  std::string newAccount(NativeClient& client, const std::string& name) {
    // Mails of earlier calls stay in the list, so the new one is recognised by the count growing
    // by exactly one.
    size_t before = daemon.mails().size();
    Reply r = client.command("newAccount " + name + " " + name + "@example.org");
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "added");
    std::vector<RecordedMail> mails = daemon.mails();
    // The ASSERT macros cannot be used in a function that returns a value. A failure is recorded
    // and an empty password returned, which callers must check before logging in with it.
    if (mails.size() != before + 1) {
      ADD_FAILURE() << "expected one more mail, have " << mails.size();
      return "";
    }
    const RecordedMail& mail = mails.back();
    EXPECT_THAT(mail.args, ElementsAre("-s", "Pyrelink Account", name + "@example.org"));
    std::smatch m;
    // The whole body must match, with a password of exactly eight capital letters. The name goes
    // into the pattern as it is, so it must not contain characters special to regular expressions.
    if (!std::regex_match(mail.body, m, std::regex("User: " + name + ", Password: ([A-Z]{8})\n"))) {
      ADD_FAILURE() << "mail body: " << mail.body;
      return "";
    }
    // The match refers to the text inside mails, so the password is copied out before that list
    // goes away.
    return m[1];
  }

  // Joins status and text so that one comparison checks both. A success without text gives "OK "
  // with the blank at the end.
  static std::string answer(const Reply& r) { return (r.ok ? "OK " : "ERR ") + r.text; }
};

TEST_F(AccountsDaemonTest, MailedPasswordLogsInAndChangesForTheNextConnection) {
  std::string password;
  {
    auto client = clientWithProtocol(3);
    // An anonymous client is refused here, yet the newAccount that follows must work, or nobody
    // could ever get a first account.
    EXPECT_EQ(answer(client->command("noop")), "ERR Anonymous use is not permitted.");
    password = newAccount(*client, "alice");
    ASSERT_FALSE(password.empty());

    // Two wrong passwords in a row must neither log the client in nor keep the right one from
    // working afterwards.
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_EQ(answer(client->command("login alice WRONGPW")), "ERR Invalid password.");
      EXPECT_EQ(answer(client->command("noop")), "ERR Anonymous use is not permitted.");
    }
    EXPECT_EQ(answer(client->command("login alice " + password)), "OK LOGIN completed");
    EXPECT_EQ(answer(client->command("noop")), "OK ");
    EXPECT_EQ(answer(client->command("changePassword Fresh7pw")), "OK ");
    EXPECT_EQ(answer(client->command("quit")), "OK ");
  }
  {
    // A new connection is needed to see which password is now stored: the mailed one must fail and
    // the changed one succeed.
    auto client = clientWithProtocol(3);
    EXPECT_EQ(answer(client->command("login alice " + password)), "ERR Invalid password.");
    EXPECT_EQ(answer(client->command("login alice Fresh7pw")), "OK LOGIN completed");
    EXPECT_EQ(answer(client->command("quit")), "OK ");
  }

  // Output may lag behind the replies, so wait for this record before taking the copy that is
  // searched below.
  ASSERT_TRUE(daemon.waitForOutput("command: <changePassword *****>"));
  std::string log = daemon.output();
  EXPECT_THAT(log, HasSubstr("command: <login alice *****>"));
  // The absence of all three texts shows that refused passwords are masked as well as accepted
  // ones.
  EXPECT_THAT(log, Not(HasSubstr(password)));
  EXPECT_THAT(log, Not(HasSubstr("Fresh7pw")));
  EXPECT_THAT(log, Not(HasSubstr("WRONGPW")));

  std::string accounts = readFile(daemon.configDir() + "/accounts");
  EXPECT_THAT(accounts, HasSubstr("alice:"));
  // The file names the user but must hold neither the mailed nor the changed password in readable
  // form.
  EXPECT_THAT(accounts, Not(HasSubstr(password)));
  EXPECT_THAT(accounts, Not(HasSubstr("Fresh7pw")));
}

TEST_F(AccountsDaemonTest, OldProtocolLoginLeavesTheClientAnonymous) {
  std::string password;
  {
    auto client = clientWithProtocol(3);
    password = newAccount(*client, "bob");
    ASSERT_FALSE(password.empty());
  }
  // The account had to be made under protocol 3; the same login is now tried under protocol 2.
  auto client = clientWithProtocol(2);
  EXPECT_EQ(answer(client->command("login bob " + password)), "OK LOGIN completed");
  // Under protocol 2 even an unknown user gets a success reply, so the reply proves nothing. The
  // refused noop and changePassword show that the connection is still anonymous.
  EXPECT_EQ(answer(client->command("login nobody nothing")), "OK LOGIN completed");
  EXPECT_EQ(answer(client->command("noop")), "ERR Anonymous use is not permitted.");
  EXPECT_EQ(answer(client->command("changePassword x")), "ERR Anonymous use is not permitted.");
}

TEST_F(AccountsDaemonTest, StartUpCreatesAnEmptyPrivateAccountsFile) {
  struct stat st;
  ASSERT_EQ(::stat((daemon.configDir() + "/accounts").c_str(), &st), 0);
  // No account has been made yet, so the file is empty; its mode lets only the owner read and
  // write it.
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AccountsDaemonTest, RefusedAccountsSendNoMail) {
  auto client = clientWithProtocol(3);
  EXPECT_EQ(answer(client->command("newAccount log.old a@example.org")), "ERR reserved user name");
  EXPECT_EQ(answer(client->command("newAccount a-b a@example.org")), "ERR invalid user name");
  // The address is passed to the mail program as an argument, where a leading dash would make it
  // an option.
  EXPECT_EQ(answer(client->command("newAccount carol -oQ/tmp")), "ERR invalid mail address");
  // All three requests must be turned down before a mail goes out or an entry reaches the accounts
  // file.
  EXPECT_TRUE(daemon.mails().empty());
  EXPECT_EQ(readFile(daemon.configDir() + "/accounts"), "");
}

}  // namespace
