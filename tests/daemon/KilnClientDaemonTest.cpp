// The kiln client against the real daemon on the virtual drive: what lands on the disc, and
// the lines a person reads when the output is not a terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon/BurnDaemonSupport.h"
#include "daemon/DriveDaemonSupport.h"
#include "storage/Store.h"

namespace {

using burntest::answer;
using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

class KilnClientDaemonTest : public burntest::BurnDaemonTest {
 protected:
  struct Result {
    int status = -1;
    std::string out;  // standard output and error, in order
  };

  // Runs kiln with `args` (words quoted for the shell) against the daemon, anonymously,
  // with the variables `env` ("NAME=value ...") set.
  Result kiln(const std::string& args, const std::string& env = "") {
    const std::string command = "cd '" + daemon.path("") + "' && env -u KILN_USER " + env +
                                " HOME='" + daemon.path("") +
                                "' KILN_SERVER=127.0.0.1:" + std::to_string(daemon.port()) + " '" +
                                KILN_BINARY + "' " + args + " </dev/null 2>&1; echo \"exit=$?\"";
    Result r;
    r.out = commandOutput(command);
    const size_t at = r.out.rfind("exit=");
    if (at != std::string::npos) {
      r.status = std::stoi(r.out.substr(at + 5));
      r.out.resize(at);
    }
    return r;
  }

  // A daemon on the virtual drive with the web pages an installed server has (kiln reads
  // the configuration page), and the configuration's `lines`.
  void startServer(const std::vector<std::string>& lines) {
    std::filesystem::copy(KILN_SHARE_DIR, daemon.configDir(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    startBurnDaemon(lines);
  }
  // Such a daemon that writes names as UTF-8.
  void startUTF8Daemon(std::vector<std::string> lines = {}) {
    lines.push_back("useUTF8=true");
    startServer(lines);
  }

  // What a tree holds, name for name: "dir/" for a directory, else the file's bytes.
  using Tree = std::map<std::string, std::string>;

  static Tree treeOf(const std::string& root) {
    Tree tree;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const std::string name = std::filesystem::relative(it->path(), root).string();
      if (it->is_symlink()) {
        tree[name] = "<link>";
      } else if (it->is_directory()) {
        tree[name + "/"] = "";
      } else {
        tree[name] = contents(readFile(it->path().string()));
      }
    }
    return tree;
  }

  // A file's bytes as a tree shows them: a large one by its size and a digest, so that a
  // difference stays readable.
  static std::string contents(const std::string& data) {
    if (data.size() <= 4096) return data;
    return "<" + std::to_string(data.size()) + " bytes, digest " +
           std::to_string(std::hash<std::string>()(data)) + ">";
  }

  // The disc as xorriso extracts it, through its Rock Ridge names.
  Tree extracted(const std::string& image, const std::string& name) {
    const std::string into = daemon.path(name);
    std::filesystem::remove_all(into);
    const std::string out = commandOutput("xorriso -abort_on FAILURE -osirrox on -indev '" + image +
                                          "' -extract / '" + into + "' 2>&1; echo \"exit=$?\"");
    if (out.find("exit=0") == std::string::npos) ADD_FAILURE() << "xorriso failed: " << out;
    if (!std::filesystem::is_directory(into)) {
      ADD_FAILURE() << "xorriso extracted nothing: " << out;
      return {};
    }
    return treeOf(into);
  }

  // Writes `data` to `root/name`, making the directories on the way, and notes it in `expected`.
  static void put(const std::string& root, const std::string& name, const std::string& data,
                  Tree& expected) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + name).parent_path());
    writeFile(root + "/" + name, data);
    expected[name] = contents(data);
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      expected[name.substr(0, slash) + "/"] = "";
    }
  }

  // The phases in the order the lines name them, each once per run of lines.
  static std::vector<std::string> phases(const std::string& out) {
    std::vector<std::string> seen;
    for (const std::string& line : burntest::lines(out)) {
      std::string phase = line.substr(0, line.find(':'));
      if (seen.empty() || seen.back() != phase) seen.push_back(phase);
    }
    return seen;
  }
};

TEST_F(KilnClientDaemonTest, BurnsATreeOntoTheDiscAndTellsEachPhase) {
  startBurnDaemon();
  std::filesystem::create_directories(daemon.path("tree/sub"));
  writeFile(daemon.path("tree/hello.txt"), "hello, disc\n");
  writeFile(daemon.path("tree/sub/deep.txt"), std::string(300000, 'x'));

  Result r = kiln("burn --rock-ridge --volid Trip tree");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(phases(r.out), ElementsAre("upload", "waiting", "image", "writing", "fixating", "done",
                                         "the disc stays open"))
      << r.out;
  EXPECT_THAT(r.out, HasSubstr("upload: 100%"));
  EXPECT_THAT(r.out, HasSubstr("done: cdrecord success"));

  ASSERT_TRUE(waitForDiscs(1));
  const std::string disc = discs().front();
  EXPECT_THAT(isoList(disc), HasSubstr("hello.txt"));
  EXPECT_EQ(isoFile(disc, "/hello.txt"), "hello, disc\n");
  EXPECT_EQ(isoFile(disc, "/sub/deep.txt"), std::string(300000, 'x'));
  EXPECT_THAT(commandOutput("isoinfo -d -i '" + disc + "'"), HasSubstr("Volume id: Trip"));
}

TEST_F(KilnClientDaemonTest, BlanksARewritableDiscAndFailsClearlyWithoutOne) {
  startBurnDaemon();
  vdrive("insert 0,0,0 CD-RW");
  Result blank = kiln("blank fast");
  EXPECT_EQ(blank.status, 0) << blank.out;
  EXPECT_THAT(phases(blank.out), ElementsAre("waiting", "blanking", "done")) << blank.out;
  EXPECT_THAT(blank.out, HasSubstr("blanking: 100%"));

  // A file that is not there is reported before the server hears of it.
  Result missing = kiln("burn no-such-dir");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "kiln: cannot read no-such-dir: No such file or directory\n");
}

// A person's directory, links, Unicode names, depth and all, comes back from the disc as it
// is, links replaced by what they lead to.
TEST_F(KilnClientDaemonTest, ADirectoryComesBackFromTheDiscNameForName) {
  startUTF8Daemon();
  const std::string tree = daemon.path("somedir");
  Tree expected;
  put(tree, "README", "read me\n", expected);
  put(tree, "caf\xC3\xA9/r\xC3\xA9sum\xC3\xA9.txt", "r\xC3\xA9sum\xC3\xA9\n", expected);
  put(tree, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "nihongo\n", expected);
  put(tree, "name with  blanks .txt", "blanks\n", expected);
  const std::string longName = std::string(60, 'l') + "-" + std::string(50, 'o') + ".txt";
  put(tree, longName, "long\n", expected);
  std::string deep;
  for (int i = 1; i <= 12; ++i) deep += "level" + std::to_string(i) + "/";
  put(tree, deep + "deep.txt", "twelve levels down\n", expected);
  put(tree, "empty", "", expected);
  std::string large(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
  put(tree, "large.bin", large, expected);
  put(tree, "docs/guide.txt", "guide\n", expected);
  writeFile(daemon.path("elsewhere.txt"), "not in the tree\n");
  // Links: to a file and to a directory inside the tree, out of it, to nothing, round.
  ASSERT_EQ(::symlink("README", (tree + "/FAQ").c_str()), 0);
  expected["FAQ"] = "read me\n";
  ASSERT_EQ(::symlink("docs", (tree + "/manual").c_str()), 0);
  expected["manual/"] = "";
  expected["manual/guide.txt"] = "guide\n";
  ASSERT_EQ(::symlink("../elsewhere.txt", (tree + "/outside").c_str()), 0);
  ASSERT_EQ(::symlink("gone", (tree + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("..", (tree + "/docs/loop").c_str()), 0);

  Result r = kiln("burn somedir");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("kiln: left out somedir/outside: a link that leads out of the tree"));
  EXPECT_THAT(r.out, HasSubstr("kiln: left out somedir/dangling: a dangling link (to gone"));
  EXPECT_THAT(r.out, HasSubstr("kiln: left out somedir/docs/loop: a link to a directory that holds it"));
  EXPECT_LT(r.out.find("left out"), r.out.find("upload:"));  // told before anything is sent
  EXPECT_THAT(r.out, HasSubstr("done: cdrecord success"));
  ASSERT_TRUE(waitForDiscs(1));
  EXPECT_EQ(extracted(discs().front(), "extracted"), expected);

  // The same tree on a plain ISO 9660 disc would lose the deep file: refused before the upload.
  Result plain = kiln("burn --iso9660-only somedir");
  EXPECT_EQ(plain.status, 1) << plain.out;
  EXPECT_THAT(plain.out, HasSubstr("kiln: somedir/" + deep + "deep.txt lies 13 names deep"));
  EXPECT_THAT(plain.out, HasSubstr("burn without --iso9660-only"));
  EXPECT_THAT(plain.out, testing::Not(HasSubstr("upload")));
  EXPECT_EQ(discs().size(), 1u);

  // With --follow-outside the outside file is burned under the link's name.
  Result follow = kiln("burn --follow-outside somedir");
  ASSERT_EQ(follow.status, 0) << follow.out;
  ASSERT_TRUE(waitForDiscs(2));
  expected["outside"] = "not in the tree\n";
  EXPECT_EQ(extracted(discs().back(), "extracted-followed"), expected);
}

// A server that writes names as single bytes: kiln names what will change before it sends
// anything.
TEST_F(KilnClientDaemonTest, NamesAServerWithoutUTF8WouldChange) {
  startServer({"useUTF8=false"});
  std::filesystem::create_directories(daemon.path("tree"));
  writeFile(daemon.path("tree/caf\xC3\xA9.txt"), "x");
  writeFile(daemon.path("tree/plain.txt"), "y");
  Result r = kiln("burn tree");
  EXPECT_THAT(r.out, testing::StartsWith("kiln: the server does not write names as UTF-8 (its useUTF8 "
                                         "is false): accented and other non-ASCII letters will "
                                         "change on the disc in caf\xC3\xA9.txt\n"));
}

// A DVD's bar ends at 100% when the job is done, and the disc holds the tree.
TEST_F(KilnClientDaemonTest, ADVDBurnEndsItsBarAtTheTop) {
  // The drives as the daemon detects them: a DVD writer at 0,0,0.
  std::filesystem::copy(KILN_SHARE_DIR, daemon.configDir(), std::filesystem::copy_options::recursive);
  daemon.setEnv("KilnhostVdrive=" + stateDir());
  vdrive("reset");
  vdrive("set pace 0");
  vdrive("set medium DVD+RW");
  startDaemon({"mkisofsPath=" + tool("mkisofs-vdrive"), "mkisofsArgs=-input-charset utf-8",
               "waitForCD=1", "useUTF8=true"});
  Tree expected;
  put(daemon.path("dvd"), "film/notes.txt", std::string(200000, 'n'), expected);
  Result r = kiln("burn --dvd dvd");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(burntest::lines(r.out), testing::Contains(testing::StartsWith("writing: 100%"))) << r.out;
  EXPECT_THAT(r.out, testing::Not(HasSubstr("the disc stays open")));  // growisofs adds to a DVD+RW
  ASSERT_TRUE(waitForDiscs(1));
  EXPECT_EQ(extracted(discs().front(), "extracted"), expected);
}

// Two sessions on one disc with kiln: the second one adds to the first, and a burn without
// --append never writes over a disc that holds data.
TEST_F(KilnClientDaemonTest, AppendAddsASessionAndPlainBurnLeavesAWrittenDiscAlone) {
  startUTF8Daemon({"ejectOnDone=false", "ejectOnReservation=false", "mkisofsPath=" + tool("mkisofs-vdrive")});
  Tree first;
  Tree second;
  put(daemon.path("first"), "one/hello.txt", "hello\n", first);
  put(daemon.path("second"), "two/caf\xC3\xA9.txt", "again\n", second);

  Result one = kiln("burn first");
  ASSERT_EQ(one.status, 0) << one.out;
  EXPECT_THAT(one.out, HasSubstr("the disc stays open: kiln burn --append adds a further session"));

  Result refused = kiln("burn second");
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_THAT(refused.out, HasSubstr("kiln: the disc in the writer already holds data: kiln burn "
                                     "--append adds this session to it"));

  Result two = kiln("burn --append second");
  ASSERT_EQ(two.status, 0) << two.out;
  EXPECT_THAT(two.out, HasSubstr("adding a session to the disc in the writer"));
  EXPECT_THAT(two.out, HasSubstr("the session was added after the disc's earlier sessions"));

  vdrive("eject 0,0,0");
  ASSERT_TRUE(waitForDiscs(1));
  const std::string disc = discs().front();
  // Both sessions' files, names and bytes, through the last session's directory tree.
  Tree both = first;
  both.insert(second.begin(), second.end());
  EXPECT_EQ(extracted(disc, "extracted"), both);
}

// While one user's disc is written with its fifo low, the uploads of others pause. A client
// that goes away during the pause is let go at once: its connection, its place and its
// temporary session are free while the burn still runs. Another user's kiln burn, with a
// time-out shorter than the pause, shows the pause, outlasts it and burns after the first.
TEST_F(KilnClientDaemonTest, AnUploadDuringAnotherBurnPausesVisiblyAndOutlastsTheTimeOut) {
  // One place for a connection and one for a session beside the burner's: the second user
  // gets them only once the vanished client has let them go.
  startServer({"maxOpenConnections=2", "maxOpenSessions=2"});
  // A fifo larger than the track never fills: it reads empty for the whole write, at 1x
  // (about 8 s for the burner's image).
  vdrive("set pace 1");
  vdrive("set fifo 65536");

  auto burner = sessionWith({{"first.bin", std::string(800000, 'a')}});
  ASSERT_TRUE(burner->command("setSpeed 1").ok);
  std::atomic<bool> writing{false};
  std::atomic<bool> burnDone{false};
  burner->setLineHandler([&writing](const std::string& line) {
    if (line.rfind("HINT Track 01:", 0) == 0) writing = true;
  });
  Reply burnt;
  std::jthread burn([&] {
    burnt = burner->command("burnSession");
    burnDone = true;
  });
  for (int i = 0; i < 300 && !writing && !burnDone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(writing) << daemon.output();
  // What is written after this one goes at the speed of the bytes.
  vdrive("set pace 0");
  vdrive("set fifo 4096");

  const auto sessions = [this] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(daemon.spoolDir())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(Store::kRemovingPrefix, 0) != 0) names.push_back(name);
    }
    return names;
  };
  {
    // A client whose upload pauses and which then goes away, with the rest of its upload
    // still in its socket.
    drivedaemon::Connection vanishing(daemon);
    vanishing.send("setProtocol 5");
    ASSERT_EQ(vanishing.finalReply(), "OK ");
    vanishing.send("newSession");
    ASSERT_THAT(vanishing.finalReply(), testing::StartsWith("OK"));
    ASSERT_EQ(sessions().size(), 2u);
    vanishing.send("putFile v.bin 200000 644 1700000000");
    vanishing.send(std::string(200000 - 1, 'v'));
    EXPECT_EQ(vanishing.untilLine("INFO paused: the server is writing a disc",
                                  std::chrono::seconds(2)),
              "INFO paused: the server is writing a disc");
  }
  bool gone = false;
  for (int i = 0; i < 60 && !gone; ++i) {
    gone = sessions().size() == 1;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the vanished client's temporary session is still open";
  EXPECT_FALSE(burnDone) << "the first burn ended before the test could look";

  std::filesystem::create_directories(daemon.path("second"));
  writeFile(daemon.path("second/notes.txt"), std::string(300000, 'b'));
  const Result second = kiln("burn second", "KILN_TIMEOUT=2");
  burn.join();
  EXPECT_EQ(answer(burnt), "OK cdrecord success") << daemon.output();
  ASSERT_EQ(second.status, 0) << second.out;
  const std::vector<std::string> out = burntest::lines(second.out);
  EXPECT_THAT(out, Contains("upload: paused: the server is writing a disc")) << second.out;
  EXPECT_THAT(out, Contains("upload: resumed")) << second.out;
  // It waited for the writer, behind the first burn.
  EXPECT_LT(second.out.find("upload: resumed"), second.out.find("waiting: rank 1")) << second.out;
  EXPECT_THAT(second.out, HasSubstr("done: cdrecord success"));
  ASSERT_TRUE(waitForDiscs(2));
  EXPECT_EQ(isoFile(discs().back(), "/notes.txt"), std::string(300000, 'b'));
}

}  // namespace
