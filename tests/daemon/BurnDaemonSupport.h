// Burning through the real daemon on the virtual drive: a daemon set up with one virtual
// writer at 0,0,0, the drive's control command, and reading back what landed in the output
// tray.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/SessionDaemonSupport.h"
#include "support/CommandOutput.h"

namespace burntest {

using sessiontest::answer;

/// The HINT texts among a reply's lines, in order.
inline std::vector<std::string> hints(const Reply& r) {
  std::vector<std::string> out;
  for (const std::string& line : r.lines) {
    if (line.rfind("HINT ", 0) == 0) out.push_back(line.substr(5));
  }
  return out;
}

/// The lines of `text`.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

/// The blank-separated words of `line`.
inline std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class BurnDaemonTest : public sessiontest::SessionDaemonTest {
 protected:
  /// A daemon whose writer is the virtual drive at pace 0, and the lines a test adds.
  void startBurnDaemon(const std::vector<std::string>& lines = {}) {
    daemon.setEnv("KilnhostVdrive=" + stateDir());
    vdrive("reset");
    vdrive("set pace 0");
    std::vector<std::string> all = {
        "CDwriters=0,0,0",
        // The configuration names the real program; in simulation its "-dummy" variant runs.
        "cdrecordPath=" + tool("cdrecord"),
        "mkisofsPath=mkisofs",
        "mkisofsArgs=-input-charset utf-8",
        "waitForCD=1",
        "logLevel=4",
        "maxCopies=5",
        "eMailOnError=admin@example.org",
    };
    // A line of the test replaces the standard line of its key.
    for (const std::string& line : lines) {
      std::string key = line.substr(0, line.find('=') + 1);
      all.erase(std::remove_if(all.begin(), all.end(),
                               [&key](const std::string& l) { return l.rfind(key, 0) == 0; }),
                all.end());
    }
    all.insert(all.end(), lines.begin(), lines.end());
    startDaemon(all);
  }

  static std::string tool(const std::string& name) {
    return std::string(KILN_TOOLS_BIN) + "/" + name;
  }
  std::string stateDir() const { return daemon.path("vdrive"); }

  /// Runs the drive's control command; its output.
  std::string vdrive(const std::string& command) const {
    return commandOutput("KilnhostVdrive='" + stateDir() + "' " + tool("kiln-vdrive") + " " +
                         command + " 2>&1");
  }

  /// The discs in the output tray, oldest first (data discs as .iso files, audio discs as
  /// directories).
  std::vector<std::string> discs() const {
    std::vector<std::string> out;
    std::string dir = stateDir() + "/out";
    if (!std::filesystem::is_directory(dir)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      if (name.rfind("disc-", 0) == 0 && name.find(".txt") == std::string::npos) {
        out.push_back(entry.path().string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  /// Waits (up to a minute) until the output tray holds `count` discs.
  bool waitForDiscs(size_t count) const {
    for (int i = 0; i < 600; ++i) {
      if (discs().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  /// The file list of an ISO image with Rock Ridge names.
  static std::string isoList(const std::string& image) {
    return commandOutput("isoinfo -R -l -i '" + image + "' 2>&1");
  }
  /// One file of an ISO image, by its Rock Ridge path.
  static std::string isoFile(const std::string& image, const std::string& path) {
    return commandOutput("isoinfo -R -i '" + image + "' -x '" + path + "' 2>/dev/null");
  }

  /// Makes a session `name` with the files of `files` (path, contents) uploaded.
  std::unique_ptr<NativeClient> sessionWith(
      const std::vector<std::pair<std::string, std::string>>& files,
      const std::string& name = "disc") {
    auto client = loggedIn();
    EXPECT_EQ(answer(client->command("newSession " + name)), "OK ");
    EXPECT_TRUE(client->command("setRockRidge").ok);
    for (const auto& [path, data] : files) {
      EXPECT_EQ(answer(putFile(*client, path, data)), "OK file stored") << path;
    }
    return client;
  }

  /// The regular files of an ISO image as xorriso extracts them: path below the root ->
  /// contents. Names come from Rock Ridge, or with `joliet` from the Joliet tree alone. On a
  /// failure of xorriso, its output is in `failure`.
  std::map<std::string, std::string> xorrisoFiles(const std::string& image, bool joliet = false,
                                                  std::string* failure = nullptr) const {
    std::map<std::string, std::string> files = xorrisoTree(image, joliet, failure);
    std::erase_if(files, [](const auto& entry) { return entry.first.back() == '/'; });
    return files;
  }

  /// The whole tree of an ISO image as xorriso extracts it, name for name: "dir/" -> "" for
  /// each directory, path -> contents for each file (Rock Ridge names, or with `joliet` the
  /// Joliet tree's). On a failure of xorriso, its output is in `failure`.
  std::map<std::string, std::string> xorrisoTree(const std::string& image, bool joliet = false,
                                                 std::string* failure = nullptr) const {
    static int extraction = 0;
    std::string dir = daemon.path("xorriso-" + std::to_string(++extraction));
    std::string reading = joliet ? " -read_fs norock" : "";
    std::string out =
        commandOutput("xorriso -abort_on FAILURE" + reading + " -osirrox on -indev '" + image +
                      "' -extract / '" + dir + "' 2>&1; echo \"exit=$?\"");
    if (failure != nullptr && out.find("exit=0") == std::string::npos) *failure = out;
    std::map<std::string, std::string> tree;
    if (!std::filesystem::is_directory(dir)) return tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      std::string name = std::filesystem::relative(entry.path(), dir).string();
      if (entry.is_directory()) {
        tree[name + "/"] = "";
      } else {
        tree[name] = readFile(entry.path().string());
      }
    }
    return tree;
  }

  /// The tree `files` (path -> contents) makes, with "dir/" -> "" for each directory on the way.
  static std::map<std::string, std::string> treeOfFiles(
      const std::vector<std::pair<std::string, std::string>>& files) {
    std::map<std::string, std::string> tree;
    for (const auto& [path, data] : files) {
      tree[path] = data;
      for (size_t slash = path.find('/'); slash != std::string::npos;
           slash = path.find('/', slash + 1)) {
        tree[path.substr(0, slash) + "/"] = "";
      }
    }
    return tree;
  }

  /// Runs the kiln client with `args` (words quoted for the shell) against the daemon, from
  /// the daemon's directory, with none of the caller's kiln settings (account, CA, the
  /// configuration directory) but the assignments `env` ("NAME=value ..."), and with HOME
  /// `home` (the daemon's directory when empty); its exit status and its merged output.
  std::pair<int, std::string> runKiln(const std::string& args, const std::string& env = "",
                                      const std::string& home = "") const {
    const std::string command =
        "cd '" + daemon.path("") +
        "' && env -u KILN_USER -u KILN_PASSWORD -u KILN_CA -u XDG_CONFIG_HOME " + env + " HOME='" +
        (home.empty() ? daemon.path("") : home) +
        "' KILN_SERVER=127.0.0.1:" + std::to_string(daemon.port()) + " '" + KILN_BINARY + "' " +
        args + " </dev/null 2>&1; echo \"exit=$?\"";
    std::string out = commandOutput(command);
    const size_t at = out.rfind("exit=");
    if (at == std::string::npos) return {-1, out};
    int status = std::stoi(out.substr(at + 5));
    out.resize(at);
    return {status, out};
  }

  std::string statistics(const char* name) const { return readFile(daemon.logDir() + "/" + name); }

  /// The last line of a statistics file.
  std::string lastLine(const char* name) const {
    std::vector<std::string> all = lines(statistics(name));
    return all.empty() ? "" : all.back();
  }
};

}  // namespace burntest
