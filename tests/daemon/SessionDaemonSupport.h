// What the session tests against the real daemon share: logged-in and anonymous clients,
// paths of the spool, the audio fixtures made with the real encoders, and reading WAV
// headers back.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "daemon/DaemonFixture.h"

namespace sessiontest {

inline std::string answer(const Reply& r) { return (r.ok ? "OK " : "ERR ") + r.text; }

/// Runs a fixture-making command line (fixed texts of the test, no client data); true on
/// exit status 0.
inline bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(s.at(at + static_cast<size_t>(i)));
  }
  return v;
}

/// A daemon with an accounts file, log level 3 and the lines a test adds before `start`.
class SessionDaemonTest : public DaemonFixture {
 protected:
  void startDaemon(const std::vector<std::string>& lines = {}) {
    if (!exists(daemon.configDir() + "/accounts")) {
      writeFile(daemon.configDir() + "/accounts", "");
    }
    daemon.addConfigLine("logLevel=3");
    for (const std::string& line : lines) daemon.addConfigLine(line);
    daemon.start();
  }

  /// A client after its greeting and "setProtocol 3", not logged in.
  std::unique_ptr<NativeClient> anonymous() {
    auto client = daemon.client();
    EXPECT_TRUE(daemon.greeting().ok) << daemon.greeting().text;
    EXPECT_TRUE(client->command("setProtocol 3").ok);
    return client;
  }

  /// A client logged in as `name`; the account is made (and its mailed password kept) the
  /// first time.
  std::unique_ptr<NativeClient> loggedIn(const std::string& name = "alice") {
    auto client = anonymous();
    std::string& password = passwords_[name];
    if (password.empty()) {
      size_t before = daemon.mails().size();
      Reply r = client->command("newAccount " + name + " " + name + "@example.org");
      EXPECT_TRUE(r.ok) << r.text;
      std::vector<RecordedMail> mails = daemon.mails();
      std::smatch m;
      if (mails.size() == before + 1 &&
          std::regex_search(mails.back().body, m, std::regex("Password: ([A-Za-z0-9]+)"))) {
        password = m[1];
      }
      EXPECT_FALSE(password.empty()) << "no password mailed";
    }
    Reply r = client->command("login " + name + " " + password);
    EXPECT_EQ(answer(r), "OK LOGIN completed");
    return client;
  }

  /// The password mailed for `name`'s account when `loggedIn` made it (empty before).
  std::string password(const std::string& name) const {
    const auto it = passwords_.find(name);
    return it == passwords_.end() ? "" : it->second;
  }

  std::string sessionDir(const std::string& id) const { return daemon.spoolDir() + "/" + id; }
  /// What every entry a session makes (a directory, a file, a link, a track file) counts
  /// in its size, in KB: one block of the spool's file system, at least 1.
  int entryKB() const {
    struct statfs fs;
    if (::statfs(daemon.spoolDir().c_str(), &fs) != 0) {
      ADD_FAILURE() << "statfs " << daemon.spoolDir();
      return 1;
    }
    return std::max<int>(1, static_cast<int>((fs.f_bsize + 1023) / 1024));
  }
  std::string info(const std::string& id) const {
    return readFile(sessionDir(id) + "/Kilnhost.info");
  }
  static std::string infoLines(int size, int files, int tracks) {
    return "sizeInKBytes=" + std::to_string(size) + "\nfiles=" + std::to_string(files) +
           "\ntracks=" + std::to_string(tracks) + "\n";
  }

  /// A putFile of `data` as `name`.
  static Reply putFile(NativeClient& client, const std::string& name, const std::string& data,
                       const std::string& mode = "644", const std::string& mtime = "0") {
    return client.command(
        "putFile " + name + " " + std::to_string(data.size()) + " " + mode + " " + mtime, data);
  }

  /// A file of `seconds` of a 440 Hz tone, made by sox with the given rate and channels
  /// (extension .wav), and from it by lame (.mp3) or oggenc (.ogg). Empty when the tool
  /// failed.
  std::string makeAudio(const std::string& name, int seconds, int rate = 44100,
                        int channels = 2) {
    std::string wav = daemon.path(name + ".src.wav");
    std::string out = daemon.path(name);
    std::string make = "sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                       " -b 16 '" + wav + "' synth " + std::to_string(seconds) + " sine 440";
    if (!run(make)) return "";
    std::string ext = std::filesystem::path(name).extension().string();
    bool ok = true;
    if (ext == ".wav") {
      std::filesystem::rename(wav, out);
    } else if (ext == ".mp3") {
      ok = run("lame --quiet -b 128 '" + wav + "' '" + out + "'");
    } else if (ext == ".ogg") {
      ok = run("oggenc --quiet -o '" + out + "' '" + wav + "'");
    }
    return ok ? out : "";
  }

 private:
  std::map<std::string, std::string> passwords_;
};

}  // namespace sessiontest
