// The kiln client against the real daemon on the virtual drive: what lands on the disc, and
// the lines a person reads when the output is not a terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon/BurnDaemonSupport.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

class KilnClientDaemonTest : public burntest::BurnDaemonTest {
 protected:
  struct Result {
    int status = -1;
    std::string out;  // standard output and error, in order
  };

  // Runs kiln with `args` (words quoted for the shell) against the daemon, anonymously.
  Result kiln(const std::string& args) {
    const std::string command = "cd '" + daemon.path("") + "' && env -u KILN_USER HOME='" +
                                daemon.path("") + "' KILN_SERVER=127.0.0.1:" +
                                std::to_string(daemon.port()) + " '" + KILN_BINARY + "' " + args +
                                " </dev/null 2>&1; echo \"exit=$?\"";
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
  EXPECT_THAT(r.out, HasSubstr("done: the disc is written"));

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
  EXPECT_THAT(r.out, HasSubstr("done: the disc is written"));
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

// A writer waiting for a disc shows who holds it as the account logged in to, in kiln status
// and on the status page; a client without a login as anonymous, whatever local user it names.
TEST_F(KilnClientDaemonTest, AReservedWriterShowsTheAccountThatHoldsIt) {
  startServer({"waitForCD=5"});
  vdrive("set autoload off");  // the tray stays empty: the writer waits reserved
  const auto page = [this] {
    const int fd = daemon.rawConnect();
    DaemonProcess::sendAll(fd, "GET /status.html HTTP/1.0\r\n\r\n");
    std::string text = DaemonProcess::receiveAll(fd);
    ::close(fd);
    return text;
  };
  // The page once it does (or, after a bound only a fault reaches, does not) show `part`.
  const auto waitForPage = [&](const std::string& part, bool shown) {
    std::string text;
    for (int i = 0; i < 400; ++i) {
      text = page();
      if ((text.find(part) != std::string::npos) == shown) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
  };
  for (const std::string& account : {std::string("alice"), std::string()}) {
    SCOPED_TRACE(account.empty() ? "anonymous" : account);
    std::unique_ptr<NativeClient> client = account.empty() ? anonymous() : loggedIn(account);
    ASSERT_TRUE(client->command("user noID root").ok);
    client->sendBytes("blank fast\n");
    const std::string holder = account.empty() ? "anonymous" : account;
    const std::string reserved = waitForPage("reserved", true);
    EXPECT_THAT(reserved, HasSubstr("reserved by " + holder + "@127.0.0.1</td>")) << reserved;
    EXPECT_THAT(reserved, Not(HasSubstr("root@")));
    const Result status = kiln("status");
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_THAT(status.out, testing::ContainsRegex("reserved +" + holder + " ")) << status.out;
    // The client leaves; its reservation ends with it.
    client.reset();
    EXPECT_THAT(waitForPage("reserved", false), Not(HasSubstr("reserved")));
  }
}

}  // namespace
