// The kiln client against the real daemon on the virtual drive: what lands on the disc, and
// the lines a person reads when the output is not a terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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
    auto [status, out] = runKiln(args, env);
    return {status, out};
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

  // A daemon with the drives it detects on the virtual drive (a writer of CDs and DVDs at
  // 0,0,0, a reader at 0,1,0) and `medium` for what autoload puts in.
  void startDetectedServer(const std::string& medium, std::vector<std::string> lines = {}) {
    std::filesystem::copy(KILN_SHARE_DIR, daemon.configDir(),
                          std::filesystem::copy_options::recursive);
    daemon.setEnv("KilnhostVdrive=" + stateDir());
    vdrive("reset");
    vdrive("set pace 0");
    vdrive("set medium " + medium);
    lines.insert(lines.end(),
                 {"mkisofsPath=" + tool("mkisofs-vdrive"), "mkisofsArgs=-input-charset utf-8",
                  "waitForCD=1", "useUTF8=true", "maxCopies=5", "logLevel=4"});
    startDaemon(lines);
  }

  // The result of the last job in the statistics file "sessions" (blanks as underscores).
  std::string lastResult() const {
    const std::vector<std::string> record = burntest::words(lastLine("sessions"));
    return record.empty() ? "" : record.back();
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
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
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
  EXPECT_THAT(phases(r.out), ElementsAre("upload", "waiting", "image", "writing", "fixating",
                                         "done", "the disc stays open"))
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

// A write of a track smaller than the drive's buffers takes in the whole track at once, then
// writes it at the drive's speed: kiln with a time-out shorter than that write hears of its
// progress meanwhile and waits for it to end.
TEST_F(KilnClientDaemonTest, ABurnLongerThanTheTimeOutIsWaitedFor) {
  startBurnDaemon();
  // 4x at half the drive's pace: about 1.2 MB a second, so 3 s for the track.
  vdrive("set pace 0.5");
  std::filesystem::create_directories(daemon.path("slow"));
  writeFile(daemon.path("slow/slow.bin"), std::string(size_t{7} << 19, 's'));
  Result r = kiln("burn --speed 4 slow", "KILN_TIMEOUT=2");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("done: the disc is written"));
  ASSERT_TRUE(waitForDiscs(1));
  EXPECT_EQ(isoFile(discs().front(), "/slow.bin"), std::string(size_t{7} << 19, 's'));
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
  EXPECT_THAT(r.out,
              HasSubstr("kiln: left out somedir/outside: a link that leads out of the tree"));
  EXPECT_THAT(r.out, HasSubstr("kiln: left out somedir/dangling: a dangling link (to gone"));
  EXPECT_THAT(r.out,
              HasSubstr("kiln: left out somedir/docs/loop: a link to a directory that holds it"));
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
  EXPECT_THAT(r.out,
              testing::StartsWith("kiln: the server does not write names as UTF-8 (its useUTF8 "
                                  "is false): accented and other non-ASCII letters will "
                                  "change on the disc in caf\xC3\xA9.txt\n"));
}

// A DVD's bar ends at 100% when the job is done, and the disc holds the tree.
TEST_F(KilnClientDaemonTest, ADVDBurnEndsItsBarAtTheTop) {
  // The drives as the daemon detects them: a DVD writer at 0,0,0.
  std::filesystem::copy(KILN_SHARE_DIR, daemon.configDir(),
                        std::filesystem::copy_options::recursive);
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
  EXPECT_THAT(burntest::lines(r.out), testing::Contains(testing::StartsWith("writing: 100%")))
      << r.out;
  EXPECT_THAT(r.out, testing::Not(HasSubstr("the disc stays open")));  // growisofs adds to a DVD+RW
  ASSERT_TRUE(waitForDiscs(1));
  EXPECT_EQ(extracted(discs().front(), "extracted"), expected);
}

// Two sessions on one disc with kiln: the second one adds to the first, and a burn without
// --append never writes over a disc that holds data.
TEST_F(KilnClientDaemonTest, AppendAddsASessionAndPlainBurnLeavesAWrittenDiscAlone) {
  startUTF8Daemon(
      {"ejectOnDone=false", "ejectOnReservation=false", "mkisofsPath=" + tool("mkisofs-vdrive")});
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

// A disc that takes no further session is named for what it is, not in cdrecord's words.
TEST_F(KilnClientDaemonTest, AppendToAClosedDiscSaysTheDiscIsClosed) {
  startUTF8Daemon(
      {"ejectOnDone=false", "ejectOnReservation=false", "mkisofsPath=" + tool("mkisofs-vdrive")});
  std::filesystem::create_directories(daemon.path("tree"));
  writeFile(daemon.path("tree/a.txt"), "a\n");
  Result closed = kiln("burn --close tree");
  ASSERT_EQ(closed.status, 0) << closed.out;

  Result r = kiln("burn --append tree");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(burntest::lines(r.out),
              testing::Contains("kiln: the disc in the writer is closed, and no session can be "
                                "added to it: put a blank disc in, or erase a rewritable one with "
                                "kiln blank, and burn without --append"))
      << r.out;
  EXPECT_EQ(lastResult(), "disc_is_closed");
}

// A disc of the wrong kind for the job: the reason and what to put in, before the tool runs.
TEST_F(KilnClientDaemonTest, ADiscOfTheWrongKindIsNamed) {
  struct Case {
    const char* medium;  // what is in the writer
    std::string args;
    const char* said;
  };
  startDetectedServer("CD-R");
  const std::string wav = makeAudio("tone.wav", 1);
  ASSERT_FALSE(wav.empty());
  std::filesystem::create_directories(daemon.path("tree"));
  writeFile(daemon.path("tree/a.txt"), "a\n");
  const Case cases[] = {
      {"DVD+RW", "audio '" + wav + "'",
       "kiln: an audio CD needs a CD-R or CD-RW, and the disc in the writer is not a CD (a DVD, "
       "perhaps): put a CD-R or CD-RW in"},
      {"CD-R", "blank fast",
       "kiln: the disc in the writer is a CD-R, and a CD-R cannot be blanked: only rewritable "
       "discs (CD-RW, DVD+RW) can; put a rewritable disc in"},
      {"CD-R", "burn --dvd tree",
       "kiln: the disc in the writer is not a DVD (a CD, perhaps): put a DVD+RW or DVD+R in, or "
       "burn onto the CD without --dvd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    vdrive(std::string("insert 0,0,0 ") + c.medium);
    Result r = kiln(c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_THAT(burntest::lines(r.out), testing::Contains(c.said)) << r.out;
  }
}

// A copy without its master, and a second copy on a disc that is not blank: the person hears
// which disc is missing or wrong, and the statistics keep the same reason.
TEST_F(KilnClientDaemonTest, ACopyNamesTheDiscThatIsMissingOrNotBlank) {
  startDetectedServer("CD-R", {"copySupport=true", "ejectOnReservation=false"});
  Result none = kiln("copy");
  EXPECT_EQ(none.status, 1) << none.out;
  EXPECT_THAT(burntest::lines(none.out),
              testing::Contains("kiln: no disc in the reader: put the CD to copy into the "
                                "server's reader and try again"))
      << none.out;
  EXPECT_EQ(lastResult(), "no_disc_in_the_reader");

  // The disc a person put in comes back after the first copy's eject, written.
  std::filesystem::create_directories(daemon.path("master"));
  writeFile(daemon.path("master/a.txt"), "master\n");
  ASSERT_EQ(std::system(("genisoimage -quiet -R -o '" + daemon.path("master.iso") + "' '" +
                         daemon.path("master") + "'")
                            .c_str()),
            0);
  vdrive("insert 0,1,0 CD-R --from " + daemon.path("master.iso"));
  vdrive("insert 0,0,0 CD-R");
  Result two = kiln("copy --copies 2");
  EXPECT_EQ(two.status, 1) << two.out;
  EXPECT_THAT(burntest::lines(two.out),
              testing::Contains("kiln: the disc put in for copy 2 (copies before it are done) is "
                                "not blank: a copy needs a blank disc; put one in, or erase a "
                                "rewritable one with kiln blank, and copy again"))
      << two.out;
  EXPECT_EQ(lastResult(), "disc_for_copy_2_is_not_blank");
}

// The second disc of a burn of two copies is found written: named as the disc for copy 2, not
// as a disc kiln burn --append could add to.
TEST_F(KilnClientDaemonTest, ABurnOfTwoCopiesNamesTheSecondDiscThatIsNotBlank) {
  startDetectedServer("CD-R", {"ejectOnReservation=false"});
  std::filesystem::create_directories(daemon.path("tree"));
  writeFile(daemon.path("tree/a.txt"), "a\n");
  vdrive("insert 0,0,0 CD-R");
  Result two = kiln("burn --copies 2 tree");
  EXPECT_EQ(two.status, 1) << two.out;
  EXPECT_THAT(burntest::lines(two.out),
              testing::Contains("kiln: the disc put in for copy 2 (copies before it are done) is "
                                "not blank: a copy needs a blank disc; put one in, or erase a "
                                "rewritable one with kiln blank, and burn again"))
      << two.out;
  EXPECT_THAT(two.out, Not(HasSubstr("--append")));
  EXPECT_EQ(lastResult(), "disc_for_copy_2_is_not_blank");
}

// More copies or a higher speed than the server's greeting allows: refused before a byte of
// the tree is sent, with the server's maximum.
TEST_F(KilnClientDaemonTest, OptionsOverTheServersMaximumAreRefusedBeforeTheUpload) {
  startServer({"maxSpeed=8"});
  std::filesystem::create_directories(daemon.path("tree"));
  writeFile(daemon.path("tree/a.txt"), "a\n");
  const std::pair<std::string, std::string> cases[] = {
      {"--copies 99", "kiln: --copies 99: this server writes at most 5 copies\n"},
      {"--speed 99", "kiln: --speed 99: this server writes at speed 8 at most\n"},
  };
  for (const auto& [option, said] : cases) {
    Result r = kiln("burn " + option + " tree");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, said);
  }
  EXPECT_EQ(statistics("sessions"), "");
}

// The shared account of the credentials file belongs to another server: a new account here
// is asked for without it.
TEST_F(KilnClientDaemonTest, AccountNewNeedsNoLogin) {
  startServer({});
  const std::string dir = daemon.path(".config/kiln");
  std::filesystem::create_directories(dir);
  writeFile(dir + "/credentials", "user=me\npassword=elsewhere\n");
  ::chmod((dir + "/credentials").c_str(), 0600);
  Result r = kiln("account new me me@example.org");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "account me created; its password was mailed to me@example.org\n");
  ASSERT_EQ(daemon.mails().size(), 1u);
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
    EXPECT_EQ(
        vanishing.untilLine("INFO paused: the server is writing a disc", std::chrono::seconds(2)),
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
  EXPECT_THAT(second.out, HasSubstr("done: the disc is written"));
  ASSERT_TRUE(waitForDiscs(2));
  EXPECT_EQ(isoFile(discs().back(), "/notes.txt"), std::string(300000, 'b'));
}

}  // namespace
