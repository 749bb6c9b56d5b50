#include <crypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MailStandIn.h"
#include "core/Exception.h"
#include "server/Accounts.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace {

// The traditional form of a stored hash: DES with the salt "qz", salt cut off.
std::string legacyHash(const char* password) { return std::string(crypt(password, "qz") + 2); }

// The marker returned when nothing is thrown differs from an empty message, so a test can demand
// that a call succeeds as well as that it fails with a given text.
std::string messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.message.str();
  }
  return "<no exception>";
}

// getline drops the line feeds, so a last line with and one without its line feed look alike here.
// Tests that care about the final line feed compare fileText() instead.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class AccountsTest : public ::testing::Test {
 protected:
  // The store gets only the path; the file is created after it. Tests replace the text behind its
  // back and expect the next call to see it, so the store must not keep a copy of the contents.
  AccountsTest() : file_(dir_ / "accounts"), accounts_(String(file_), log_) { writeFile(file_, ""); }

  std::string fileText() const { return readFile(file_); }

  // Declaration order matters: file_ is built from dir_, and accounts_ from file_ and log_, so
  // these have to come first.
  LogCapture log_{9};
  TempDir dir_;
  std::string file_;
  Accounts accounts_;
};

TEST_F(AccountsTest, ColonInNameIsLookedUpAsUnderscore) {
  writeFile(file_, "a_b:" + legacyHash("secret") + ":ab@example.org\n");
  // The colon separates the fields and cannot be part of a name, so "a:b" is looked up as "a_b".
  EXPECT_NO_THROW(accounts_.login("a:b", "secret"));
  EXPECT_EQ(messageOf([&] { accounts_.login("a:c", "secret"); }), "Unknown user.");

  // add stores the replaced name, so the same account is found again.
  accounts_.add("c:d", Accounts::hashPassword("pw"), "x:y@example.org");
  // The leading line feed in the pattern shows that the new account starts a line of its own after
  // a_b. The colon in the mail address is replaced too.
  EXPECT_THAT(fileText(), HasSubstr("\nc_d:"));
  EXPECT_THAT(fileText(), HasSubstr(":x_y@example.org\n"));
  EXPECT_EQ(messageOf([&] { accounts_.add("c_d", "h", "m"); }), "ID already in use.");
}

TEST_F(AccountsTest, GetByIDReadsFieldsCutsThemAndChecksTheSize) {
  // Four cases in one file: a line without fields, an account with an empty hash, and two lines
  // for bob, of which the first has to win.
  writeFile(file_,
            "broken line\n"
            "empty::nomail@example.org\n"
            "bob:0123456789abcdefghijklmnop:bob@example.org\n"
            "bob:second:ignored@example.org\n");
  String hash;
  String mail;
  accounts_.getByID("bob", hash, mail, 1024);
  EXPECT_EQ(hash.str(), "0123456789abcdefghijklmnop");
  EXPECT_EQ(mail.str(), "bob@example.org");

  // The size includes room for a terminating null: 20 leaves 19 of the 26 hash characters, up to
  // "i". The mail address has only 15 and stays whole.
  accounts_.getByID("bob", hash, mail, 20);
  EXPECT_EQ(hash.str(), "0123456789abcdefghi");
  EXPECT_EQ(mail.str(), "bob@example.org");

  // An empty password field counts as no account; lookups are case-sensitive.
  for (const char* name : {"empty", "Bob", "broken line", "nobody"}) {
    // Both strings still hold bob's data from the lookup before, so finding them empty proves that
    // a failed lookup clears them.
    accounts_.getByID(name, hash, mail, 1024);
    EXPECT_TRUE(hash.empty()) << name;
    EXPECT_TRUE(mail.empty()) << name;
  }

  // 19 is refused while 20 was accepted above, which makes 20 the smallest size allowed.
  EXPECT_EQ(messageOf([&] { accounts_.getByID("bob", hash, mail, 19); }),
            "Accounts::getByID: size = 19.");
}

TEST_F(AccountsTest, MissingFileIsReportedWithItsPath) {
  std::filesystem::remove(file_);
  std::string cannotOpen = "Cannot open " + file_ + ".";
  EXPECT_EQ(messageOf([&] { accounts_.login("bob", "pw"); }), cannotOpen);
  // add must not create a missing file either, but reports it as the others do.
  EXPECT_EQ(messageOf([&] { accounts_.add("bob", "h", "bob@example.org"); }), cannotOpen);
  EXPECT_EQ(messageOf([&] { accounts_.remove("bob"); }), cannotOpen);
}

TEST_F(AccountsTest, UnwritableNewFileFailsAndLeavesTheFileAlone) {
  // The ".new" name taken by a directory: the rewrite cannot create it.
  writeFile(file_, "bob:" + legacyHash("pw") + ":bob@example.org\n");
  std::filesystem::create_directory(file_ + ".new");
  // The message names the accounts file itself, not the ".new" file that could not be made. Since
  // the rewrite goes to that second file first, the accounts stay complete when it fails.
  EXPECT_EQ(messageOf([&] { accounts_.remove("bob"); }), "Cannot create " + file_ + ".");
  EXPECT_EQ(fileText(), "bob:" + legacyHash("pw") + ":bob@example.org\n");
}

// Used by both parameterized suites below; for the mail suite, name holds the address.
struct NameCase {
  const char* name;
  const char* expected;  // "" when the name is accepted
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NameCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class UserNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(UserNameTest, ReservedAndInvalidNames) {
  const NameCase& c = GetParam();
  // An empty expected text is turned into the marker messageOf returns when nothing is thrown.
  EXPECT_EQ(messageOf([&] { Accounts::checkUserName(c.name); }),
            *c.expected ? c.expected : "<no exception>");
}

// Refused and accepted names stand side by side to fix the borders. Case matters: "archive" is
// reserved, "Archive" is not. "log" counts at the start of a dot-separated part, so "a.logfile" is
// refused and "catalog.x" passes. A # is refused only in front, where it would turn the account
// line into a comment, and dots only when doubled.
INSTANTIATE_TEST_SUITE_P(
    Names, UserNameTest,
    ::testing::Values(
        NameCase{"archive", "reserved user name"}, NameCase{"Archive", ""},
        NameCase{"log", "reserved user name"}, NameCase{"log.old", "reserved user name"},
        NameCase{"x.vlog", "reserved user name"}, NameCase{"vlog.1", "reserved user name"},
        NameCase{"a.logfile", "reserved user name"}, NameCase{"catalog.x", ""},
        NameCase{"vlog", "reserved user name"}, NameCase{"CDinfos", "reserved user name"},
        NameCase{"cdinfos", ""}, NameCase{"connects", "reserved user name"},
        NameCase{"lineStr", "reserved user name"}, NameCase{"projects", "reserved user name"},
        NameCase{"sessions", "reserved user name"}, NameCase{"bin", "reserved user name"},
        NameCase{"a-b", "invalid user name"}, NameCase{"a:b", "invalid user name"},
        NameCase{"a/b", "invalid user name"}, NameCase{"a\\b", "invalid user name"},
        NameCase{"a..b", "invalid user name"}, NameCase{"evil\nroot", "invalid user name"},
        NameCase{"tab\there", "invalid user name"}, NameCase{"#admin", "invalid user name"},
        NameCase{"a#b", ""}, NameCase{"a.b", ""}, NameCase{"Hans Meier", ""}, NameCase{"bob", ""}));

class MailAddressTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(MailAddressTest, AddressesThatMustNotReachTheMailProgram) {
  const NameCase& c = GetParam();
  EXPECT_EQ(messageOf([&] { Accounts::checkMailAddress(c.name); }),
            *c.expected ? c.expected : "<no exception>");
}

// A leading dash is refused because the mail program would take the address for an option; a dash
// further in is fine. Blanks, tabs, line feeds and the DEL character 0x7f are refused wherever
// they stand, as a line feed could start another header line.
INSTANTIATE_TEST_SUITE_P(Addresses, MailAddressTest,
                         ::testing::Values(NameCase{"", "invalid mail address"},
                                           NameCase{"-oQ/tmp", "invalid mail address"},
                                           NameCase{"-", "invalid mail address"},
                                           NameCase{"a b@example.org", "invalid mail address"},
                                           NameCase{"a@example.org\nCc: x", "invalid mail address"},
                                           NameCase{"a\t@example.org", "invalid mail address"},
                                           NameCase{"a\x7f@example.org", "invalid mail address"},
                                           NameCase{"a-b@example.org", ""},
                                           NameCase{"bob@example.org", ""}));

TEST_F(AccountsTest, RefusedNamesAndAddressesStoreNothingAndSendNothing) {
  MailStandIn mail;
  // Each pair has just one bad half, so the refusal can come only from that half.
  const std::pair<const char*, const char*> cases[] = {{"log.old", "bob@example.org"},
                                                       {"a-b", "bob@example.org"},
                                                       {"bob", "-oQ/tmp"},
                                                       {"bob", ""},
                                                       {"bob", "a b"},
                                                       {"bob", "a\nb"}};
  for (const auto& entry : cases) {
    const char* name = entry.first;
    const char* address = entry.second;
    EXPECT_THAT(messageOf([&] { accounts_.newAccount(name, address); }),
                MatchesRegex("reserved user name|invalid user name|invalid mail address"))
        << name << " " << address;
  }
  // Checking comes before both storing and mailing: nothing may be in the file, and the mail
  // program may not have been started.
  EXPECT_EQ(fileText(), "");
  EXPECT_EQ(mail.calls(), 0);
}

TEST_F(AccountsTest, CommentLinesSurviveEveryRewrite) {
  // Comments stand before and between the accounts, and two of them look like account lines, so a
  // rewrite that matched on the colon fields alone would alter them.
  const std::string before =
      "#admin:x:y\n"
      "#bob:commented:out\n"
      "bob:" +
      legacyHash("old") +
      ":bob@example.org\n"
      "# free text without colons\n"
      "carol:" +
      legacyHash("c") + ":carol@example.org\n";
  writeFile(file_, before);

  accounts_.changePassword("bob", "new");
  accounts_.remove("carol");
  accounts_.remove("#admin");  // a comment is never an account line
  // Must leave "#bob" as it is and also must not touch the real bob, whose password was changed
  // above.
  accounts_.changePassword("#bob", "new");

  std::vector<std::string> lines = linesOf(fileText());
  // Five lines less carol's. Checked first because the lines are indexed below.
  ASSERT_EQ(lines.size(), 4u) << fileText();
  EXPECT_EQ(lines[0], "#admin:x:y");
  EXPECT_EQ(lines[1], "#bob:commented:out");
  EXPECT_THAT(lines[2], MatchesRegex("bob:[^:]+:bob@example\\.org"));
  EXPECT_EQ(lines[3], "# free text without colons");
  EXPECT_NO_THROW(accounts_.login("bob", "new"));
  // The ".new" file of a rewrite must not be left behind.
  EXPECT_FALSE(std::filesystem::exists(file_ + ".new"));
}

// A hand-edited file whose last line lacks its line feed, and lines longer than a lookup
// reads: appending and rewriting keep every line whole and end each with a line feed.
TEST_F(AccountsTest, UnterminatedAndLongLinesSurviveAppendsAndRewrites) {
  const std::string bob = "bob:" + legacyHash("b") + ":bob@example.org";
  // A comment whose 1023-byte piece boundary falls just before "carol:".
  const std::string longComment = "#" + std::string(1022, 'x') + "carol:old:gone@example.org";
  // The comment starts with 1023 characters (# and 1022 x), and bob's line ends without a line
  // feed.
  writeFile(file_, longComment + "\n" + bob);

  // Two things can go wrong here. A lookup that took the rest of the long comment for a new line
  // would report carol as already in use, and an append without a line feed first would glue carol
  // onto bob's mail address.
  accounts_.add("carol", legacyHash("c"), "carol@example.org");
  EXPECT_NO_THROW(accounts_.login("carol", "c"));
  EXPECT_NO_THROW(accounts_.login("bob", "b"));
  String hash;
  String mail;
  accounts_.getByID("bob", hash, mail, 1024);
  EXPECT_EQ(mail.str(), "bob@example.org");

  accounts_.changePassword("carol", "c2");
  std::vector<std::string> lines = linesOf(fileText());
  // The comment, bob and the new carol. A fourth line would mean that the long comment had been
  // split.
  ASSERT_EQ(lines.size(), 3u) << fileText();
  EXPECT_EQ(lines[0], longComment);
  EXPECT_EQ(lines[1], bob);
  EXPECT_THAT(lines[2], MatchesRegex("carol:[^:]+:carol@example\\.org"));
  EXPECT_NO_THROW(accounts_.login("carol", "c2"));

  // Rewritten while the last line has no line feed: that line stays, and gets one.
  writeFile(file_, bob + "\ncarol:" + legacyHash("c") + ":carol@example.org");
  accounts_.changePassword("bob", "b2");
  // The pattern has to match the whole text, so its closing line feed is checked here, which
  // linesOf could not show.
  EXPECT_THAT(fileText(),
              MatchesRegex("bob:[^:]+:bob@example\\.org\ncarol:[^:]+:carol@example\\.org\n"));
  EXPECT_NO_THROW(accounts_.login("carol", "c"));
  EXPECT_NO_THROW(accounts_.login("bob", "b2"));
}

TEST_F(AccountsTest, ChangePasswordOfUnknownNameLeavesTheFileUnchanged) {
  const std::string before = "bob:" + legacyHash("pw") + ":bob@example.org\n";
  writeFile(file_, before);
  // An unknown name is no error for changePassword: it returns normally and the file stays the
  // same byte for byte.
  accounts_.changePassword("alice", "x");
  EXPECT_EQ(fileText(), before);
}

TEST_F(AccountsTest, LegacyHashIsAccepted) {
  std::string legacy = legacyHash("pw");
  // 13 characters from crypt less the two of the salt.
  ASSERT_EQ(legacy.size(), 11u);
  writeFile(file_, "old:" + legacy + ":old@example.org\n");
  // login returns the hash as stored; logging in does not convert an old one.
  EXPECT_EQ(accounts_.login("old", "pw").str(), legacy);
  EXPECT_EQ(messageOf([&] { accounts_.login("old", "pW"); }), "Invalid password.");
  EXPECT_EQ(messageOf([&] { accounts_.login("old", ""); }), "Invalid password.");
}

TEST_F(AccountsTest, NewHashesAreSaltedAndNotTheLegacyForm) {
  String first = Accounts::hashPassword("pw");
  String second = Accounts::hashPassword("pw");
  // The same password gives two different results because each hash gets its own salt, so hashes
  // cannot be compared directly; checkPassword has to do it.
  EXPECT_NE(first.str(), second.str());
  for (const String& h : {first, second}) {
    EXPECT_NE(h.str(), legacyHash("pw"));
    EXPECT_NE(h.length(), 11);
    // A colon in the hash would end the field early and shift the mail address.
    EXPECT_THAT(h.str(), Not(HasSubstr(":")));
    EXPECT_TRUE(Accounts::checkPassword("pw", h));
    EXPECT_FALSE(Accounts::checkPassword("pw ", h));
  }
  // An empty or malformed stored hash has to give false, not an exception.
  EXPECT_FALSE(Accounts::checkPassword("pw", ""));
  EXPECT_FALSE(Accounts::checkPassword("pw", "not a hash"));

  // What changePassword stores is such a hash, not the traditional one.
  writeFile(file_, "bob:" + legacyHash("pw") + ":bob@example.org\n");
  // Setting the same password again is enough to replace the traditional hash with a salted one.
  accounts_.changePassword("bob", "pw");
  String hash;
  String mail;
  accounts_.getByID("bob", hash, mail, 1024);
  EXPECT_NE(hash.str(), legacyHash("pw"));
  EXPECT_EQ(mail.str(), "bob@example.org");
  EXPECT_TRUE(Accounts::checkPassword("pw", hash));
}

TEST_F(AccountsTest, WrongPasswordTwiceAndUnknownUser) {
  writeFile(file_, "bob:" + Accounts::hashPassword("right").str() + ":bob@example.org\n");
  EXPECT_EQ(messageOf([&] { accounts_.login("bob", "wrong"); }), "Invalid password.");
  // Repeated on purpose: a failed try must not change the answer to the next one, and the right
  // password still works afterwards.
  EXPECT_EQ(messageOf([&] { accounts_.login("bob", "wrong"); }), "Invalid password.");
  EXPECT_EQ(messageOf([&] { accounts_.login("alice", "right"); }), "Unknown user.");
  EXPECT_NO_THROW(accounts_.login("bob", "right"));
}

TEST_F(AccountsTest, ChangedPasswordReplacesTheOldOne) {
  writeFile(file_, "bob:" + legacyHash("old") + ":bob@example.org\n");
  accounts_.changePassword("bob", "new");
  EXPECT_NO_THROW(accounts_.login("bob", "new"));
  EXPECT_EQ(messageOf([&] { accounts_.login("bob", "old"); }), "Invalid password.");
}

TEST_F(AccountsTest, InventedPasswordsAreEightCapitalLetters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string p = Accounts::inventPassword().str();
    EXPECT_THAT(p, MatchesRegex("[A-Z]{8}"));
    seen.insert(p);
  }
  // With 26^8, about 2 * 10^11, possible passwords a repeat among 50 is very unlikely. The limit
  // tolerates a few and still catches a generator that keeps returning the same ones.
  EXPECT_GT(seen.size(), 45u);
}

TEST_F(AccountsTest, NewAccountMailsThePasswordAndStoresOnlyItsHash) {
  MailStandIn mail;
  accounts_.newAccount("alice", "alice@example.org");

  // The recorded arguments come one per line: the subject option, the subject and the address. The
  // password may appear only in the input, since arguments show up in the process list.
  EXPECT_EQ(mail.args(), "-s\nPyrelink Account\nalice@example.org\n");
  std::smatch m;
  // Kept in a variable because the smatch holds iterators into the string it matched; they would
  // dangle with a temporary.
  std::string input = mail.input();
  ASSERT_TRUE(std::regex_match(input, m, std::regex("User: alice, Password: ([A-Z]{8})\n")))
      << input;
  std::string password = m[1];

  EXPECT_THAT(fileText(), MatchesRegex("alice:[^:]+:alice@example\\.org\n"));
  // The clear password may be neither in the file nor in the log, yet it has to log in.
  EXPECT_THAT(fileText(), Not(HasSubstr(password)));
  EXPECT_THAT(log_.text(), Not(HasSubstr(password)));
  EXPECT_NO_THROW(accounts_.login("alice", String(password)));

  // The name is already in use, so this call has to fail before mailing: the count of calls stays
  // at 1.
  EXPECT_EQ(messageOf([&] { accounts_.newAccount("alice", "other@example.org"); }),
            "ID already in use.");
  EXPECT_EQ(mail.calls(), 1);
}

TEST_F(AccountsTest, FailedMailRemovesTheAccountAgain) {
  writeFile(file_, "#keep:me:here\nbob:" + legacyHash("pw") + ":bob@example.org\n");
  const std::string before = fileText();
  {
    MailStandIn failing(1);
    EXPECT_EQ(messageOf([&] { accounts_.newAccount("alice", "alice@example.org"); }),
              "Sending an eMail to alice@example.org failed.");
    EXPECT_EQ(failing.calls(), 1);
    // The mail program did get its text, so the failure comes from its exit status and not from a
    // mail that was never started.
    EXPECT_THAT(failing.input(), MatchesRegex("User: alice, Password: [A-Z]{8}\n"));
  }
  EXPECT_EQ(fileText(), before);

  // No mail program at all is the same failure.
  TempDir empty;
  const char* old = std::getenv("PATH");
  // Copied before setenv is called, which may invalidate the pointer from getenv.
  std::string oldPath = old ? old : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  // Only the message is taken while PATH points to an empty directory. The checks wait until it is
  // restored, so that later tests find their programs again.
  std::string text = messageOf([&] { accounts_.newAccount("carol", "carol@example.org"); });
  ::setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(text, "Sending an eMail to carol@example.org failed.");
  EXPECT_EQ(fileText(), before);
}

TEST_F(AccountsTest, ConcurrentAddsAndRewritesNeverLoseOrMixLines) {
  writeFile(file_, "#comment:a:b\nbob:" + legacyHash("pw") + ":bob@example.org\n");
  constexpr int kThreads = 6;
  constexpr int kPerThread = 40;
  // Together with the 80-character hash this makes lines of nearly 400 characters, long enough for
  // a torn or interleaved write to break the pattern checked below.
  const std::string longMail(300, 'm');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and round make each name unique, from u0x0 to u5x39, so no add may fail as a
        // duplicate.
        std::string name = "u" + std::to_string(t) + "x" + std::to_string(i);
        accounts_.add(String(name), String(std::string(80, 'h')), String(longMail));
      }
    });
  }
  // Rewrites all the while: one racing with an append would drop the line appended meanwhile.
  std::atomic<bool> done{false};
  std::thread rewriter([&] {
    while (!done) accounts_.remove("nobody");
  });
  // The adders are joined before done is set, so the rewriter keeps running until the last append
  // is through.
  for (auto& th : threads) th.join();
  done = true;
  rewriter.join();
  // One more rewrite after the race, which has to carry over all the lines it finds.
  accounts_.changePassword("bob", "pw29");

  std::vector<std::string> lines = linesOf(fileText());
  // The comment, bob and 6 * 40 added accounts make 242 lines.
  ASSERT_EQ(lines.size(), static_cast<size_t>(2 + kThreads * kPerThread));
  std::set<std::string> names;
  for (const std::string& line : lines) {
    if (line[0] == '#' || line.rfind("bob:", 0) == 0) continue;
    std::smatch m;
    // The whole line has to match, so a cut line or two lines run together fail here and are
    // printed.
    ASSERT_TRUE(std::regex_match(line, m, std::regex("(u[0-9]x[0-9]+):h{80}:m{300}"))) << line;
    names.insert(m[1]);
  }
  // A set drops duplicates: 240 distinct names mean that no account was lost and another written
  // twice in its place.
  EXPECT_EQ(names.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_NO_THROW(accounts_.login("bob", "pw29"));
}

}  // namespace
