// The example client against the real daemon, as a new user would run it: make an account,
// upload a directory tree and an MP3 into a named session, come back and reopen it.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "daemon/DaemonFixture.h"
#include "support/CommandOutput.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class ClientExampleTest : public DaemonFixture {
 protected:
  void SetUp() override {
    daemon.addConfigLine("useUTF8=true");
    daemon.start();
  }

  /// Runs the example client with `script` on its standard input; its standard output.
  std::string runClient(const std::string& script) {
    std::string input = work.path() + "/script";
    writeFile(input, script);
    std::string command = std::string(KILN_CLIENT_EXAMPLE) + " 127.0.0.1 " +
                          std::to_string(daemon.port()) + " < " + input + " 2>&1";
    return commandOutput(command);
  }

  TempDir work;
};

TEST_F(ClientExampleTest, UploadsATreeAndAnMP3AndFindsThemAfterReopening) {
  namespace fs = std::filesystem;
  std::string tree = work.path() + "/photos";
  fs::create_directories(tree + "/2026");
  writeFile(tree + "/readme.txt", "hello\n");
  writeFile(tree + "/caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt", "accents\n");
  writeFile(tree + "/2026/a b.jpg", std::string(70000, 'j'));
  std::string mp3 = work.path() + "/tone.mp3";
  ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 " + work.path() + "/tone.wav synth 1 sine 440 && "
                         "lame --quiet " + work.path() + "/tone.wav " + mp3).c_str()),
            0);

  std::string out = runClient("setProtocol 4\nnewAccount carol carol@example.org\nquit\n");
  ASSERT_THAT(out, HasSubstr("OK added"));
  std::vector<RecordedMail> mails = daemon.mails();
  ASSERT_FALSE(mails.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(mails.back().body, m, std::regex("Password: ([A-Z]{8})")));
  std::string login = "setProtocol 4\nlogin carol " + m[1].str() + "\n";

  out = runClient(login + "newSession holiday\n@tree " + tree + "\n@track mp3 " + mp3 +
                  "\n@put " + work.path() + "/missing\ncloseSession\nquit\n");
  EXPECT_THAT(out, HasSubstr("OK LOGIN completed"));
  EXPECT_THAT(out, Not(HasSubstr("ERR"))) << out;
  EXPECT_THAT(out, HasSubstr("cannot read " + work.path() + "/missing"));

  // closeSession has closed the audio track (its header and last samples) before its reply.
  std::string session = daemon.spoolDir() + "/carol-holiday";
  EXPECT_EQ(readFile(session + "/track001/photos/2026/a b.jpg"), std::string(70000, 'j'));
  EXPECT_EQ(readFile(session + "/track001/photos/readme.txt"), "hello\n");
  // A name in UTF-8 is stored as it is, not as the bytes of its %XX escapes.
  EXPECT_EQ(readFile(session + "/track001/photos/caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt"),
            "accents\n");
  struct stat st;
  ASSERT_EQ(::stat((session + "/track002.wav").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 44);

  out = runClient(login + "openSession holiday\nquit\n");
  EXPECT_THAT(out, HasSubstr("HINT files 3\nHINT tracks 2\nOK"));
}

}  // namespace
