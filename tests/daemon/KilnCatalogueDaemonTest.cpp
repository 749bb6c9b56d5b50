// kiln discs, kiln find and kiln check-disc against the real daemon on the virtual drive: a
// tree burnt with kiln is found by its files' names, and its disc image checked whole, with
// a byte changed and cut short; another account and an anonymous user find nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "daemon/BurnDaemonSupport.h"

namespace {

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

class KilnCatalogueDaemonTest : public burntest::BurnDaemonTest {
 protected:
  struct Result {
    int status = -1;
    std::string out;  // standard output and error, in order
  };

  // Runs kiln with `args` (words quoted for the shell) against the daemon as `user` (made
  // the first time, its mailed password kept), or anonymously when `user` is empty.
  Result kiln(const std::string& args, const std::string& user = "alice") {
    const std::string account =
        user.empty() ? "" : "KILN_USER=" + user + " KILN_PASSWORD=" + password(user);
    auto [status, out] = runKiln(args, account);
    return {status, out};
  }

  std::string password(const std::string& user) {
    std::string& pw = passwords[user];
    if (pw.empty()) {
      auto client = anonymous();
      const size_t before = daemon.mails().size();
      EXPECT_TRUE(client->command("newAccount " + user + " " + user + "@example.org").ok);
      const std::vector<RecordedMail> mails = daemon.mails();
      std::smatch m;
      if (mails.size() == before + 1 &&
          std::regex_search(mails.back().body, m, std::regex("Password: ([A-Za-z0-9]+)"))) {
        pw = m[1];
      }
      EXPECT_FALSE(pw.empty()) << "no password mailed";
    }
    return pw;
  }

  std::map<std::string, std::string> passwords;
};

TEST_F(KilnCatalogueDaemonTest, ABurntTreeIsFoundAndItsDiscChecked) {
  startBurnDaemon();
  const std::string data(300000, 'x');
  std::filesystem::create_directories(daemon.path("tree/raw"));
  std::ofstream(daemon.path("tree/raw/run-17.csv")) << data;
  std::ofstream(daemon.path("tree/readme.txt")) << "what the lab measured\n";
  Result r = kiln("burn --volid LAB-0314 tree");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("not in the catalogue")));
  ASSERT_TRUE(waitForDiscs(1));
  const std::string disc = burntest::BurnDaemonTest::discs().front();

  r = kiln("find run-17.csv");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, MatchesRegex("disc [0-9]{4}-[0-9]{2}-[0-9]{2} 'LAB-0314' \\(CD-R, session "
                                  "1\\): raw/run-17.csv\n"));
  r = kiln("discs");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, MatchesRegex("  date +volume +medium +files +size +verified\n"
                                  "  [-0-9]+ [:0-9]+  'LAB-0314'  CD-R +2 +[.0-9]+ MB  unverified\n\n"));

  r = kiln("check-disc '" + disc + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("checking session 1 of disc 'LAB-0314' made "));
  EXPECT_THAT(r.out, HasSubstr("\nintact: 2 files\nchanged: 0 files\nmissing: 0 files\n"
                               "unreadable: 0 files\nevery file is intact\n"));

  // A copy with one byte of run-17.csv changed, and one cut short in its data.
  const std::string bytes = readFile(disc);
  const size_t at = bytes.find(data);
  ASSERT_NE(at, std::string::npos);
  std::string changed = bytes;
  changed[at + 4321] = 'y';
  std::ofstream(daemon.path("changed.iso"), std::ios::binary) << changed;
  r = kiln("check-disc changed.iso");
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\nintact: 1 file\nchanged: 1 file: raw/run-17.csv\n"));
  EXPECT_THAT(r.out, HasSubstr("the disc does not hold what was written\n"));
  std::ofstream(daemon.path("cut.iso"), std::ios::binary) << bytes.substr(0, at + 100000);
  r = kiln("check-disc cut.iso");
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_THAT(r.out, testing::ContainsRegex("\nmissing: [12] files?: [^\n]*raw/run-17.csv"));

  // Another account finds nothing and its catalogue does not know the disc; nor does an
  // anonymous user's kiln ask.
  r = kiln("find run-17.csv", "bob");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, "no disc holds a file that matches run-17.csv\n");
  r = kiln("check-disc '" + disc + "'", "bob");
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_THAT(r.out, MatchesRegex("this disc is not in the catalogue of 127.0.0.1:[0-9]+: volume "
                                  "'LAB-0314' made [-0-9]+ [:0-9]+\n"));
  r = kiln("find run-17.csv", "");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("discs are remembered only for accounts"));
}

// A disc of three sessions: each later session's tree holds the earlier files too, and each
// session is checked against its own manifest.
TEST_F(KilnCatalogueDaemonTest, EachSessionOfADiscIsCheckedAgainstItsOwnFiles) {
  startBurnDaemon(
      {"ejectOnDone=false", "ejectOnReservation=false", "mkisofsPath=" + tool("mkisofs-vdrive")});
  for (const char* day : {"monday", "tuesday", "wednesday"}) {
    std::filesystem::create_directories(daemon.path(std::string("walk/") + day + "/" + day));
    std::ofstream(daemon.path(std::string("walk/") + day + "/" + day + "/notes.txt"))
        << "notes of " << day << "\n";
    Result r = kiln(std::string("burn ") + (day[0] == 'm' ? "" : "--append ") + "--volid " + day +
                    " walk/" + day);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  vdrive("eject 0,0,0");
  ASSERT_TRUE(waitForDiscs(1));
  const std::string disc = burntest::BurnDaemonTest::discs().front();

  Result r = kiln("check-disc '" + disc + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("checking session 3 of disc 'wednesday' made "));
  EXPECT_THAT(r.out, HasSubstr("\nintact: 1 file\n"));
  EXPECT_THAT(r.out, HasSubstr("\nnot in the manifest (not compared): 2 files: "
                               "monday/notes.txt, tuesday/notes.txt\n"));
  r = kiln("check-disc --session 2 '" + disc + "'");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("checking session 2 of disc 'tuesday' made "));
  EXPECT_THAT(r.out, HasSubstr("\nintact: 1 file\n"));
  EXPECT_THAT(r.out, HasSubstr("(not compared): 1 file: monday/notes.txt\n"));
  r = kiln("check-disc --session 4 '" + disc + "'");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("holds 3 sessions, not a session 4"));
  // The tray's image starts with the last session's descriptors, in place of the first's.
  r = kiln("check-disc --session 1 '" + disc + "'");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, HasSubstr("the first session of " + disc + " cannot be read by itself"));
}

}  // namespace
