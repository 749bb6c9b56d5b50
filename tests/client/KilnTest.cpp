// The kiln client: its command line, credentials, progress display, and the program itself
// against a scripted server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "FakeServer.h"
#include "KilnRun.h"
#include "client/Credentials.h"
#include "client/Invocation.h"
#include "client/JobEvent.h"
#include "client/Messages.h"
#include "client/Progress.h"
#include "client/SavedSessions.h"
#include "client/ServerFailure.h"
#include "client/StatusText.h"
#include "client/Upload.h"
#include "core/Exception.h"
#include "core/Hints.h"
#include "support/TempDir.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// An environment for the seams that take one.
struct Env {
  // A name missing from the map counts as unset, while a name mapped to an empty string is set and
  // empty. Tests change this map directly between calls to move from one environment to the next,
  // for example by erasing KILN_PASSWORD to leave a user without a password.
  std::map<std::string, std::string> vars;
  EnvLookup lookup() const {
    // The function holds a pointer to this Env, not a copy of the map, so it must not be used
    // after the Env is gone. A change made to vars later is seen by a lookup handed out earlier.
    return [this](const char* name) -> const char* {
      auto it = vars.find(name);
      // As with getenv, null stands for an unset variable. A found value is returned as a pointer
      // into the map's own string, so it is good only until that entry is changed or erased.
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  }
};

// With no env given, an empty one stands in, so a KILN_SERVER set in the shell that runs the tests
// cannot change a result. That temporary lives until the call to parse has finished, which is long
// enough for the lookup that points to it.
Invocation parse(std::vector<const char*> words, const Env& env = {}) {
  // The program's name takes the place of argv[0], so a case lists just what a user types after
  // it. No null pointer closes the list; its length goes along as the count.
  words.insert(words.begin(), "kiln");
  return parseInvocation(static_cast<int>(words.size()), words.data(), env.lookup());
}

// Turns a refusal into its text so that a table can compare it. Words that parse without complaint
// give "<accepted>", which equals none of the expected messages, so a refusal that stops happening
// shows up as a failed comparison instead of passing unnoticed.
std::string parseError(std::vector<const char*> words) {
  try {
    parse(std::move(words));
  } catch (const Exception& e) {
    // Only Exception is caught. Another kind of exception goes on to the test framework and fails
    // the test there, so it is not mistaken for a refusal.
    return e.message.str();
  }
  return "<accepted>";
}

TEST(KilnInvocation, FlagsBecomeOptionCommandsInOrder) {
  // Both ways to give a value are used here: "--copies 3" as two words and "--speed=8" as one. The
  // expected commands follow the order of the flags, and the space in "My Disc" goes out as %20 so
  // that the name stays one word on the command line sent to the server.
  Invocation inv = parse({"burn", "--dvd", "--verify", "--copies", "3", "--volid", "My Disc",
                          "--joliet", "--rock-ridge", "--close", "--speed=8", "--dummy", "a", "b"});
  EXPECT_EQ(inv.command, "burn");
  EXPECT_THAT(inv.args, ElementsAre("a", "b"));
  EXPECT_THAT(inv.options,
              ElementsAre("setMedium DVD+RW", "setVerify", "setCopies 3", "setVolumeID My%20Disc",
                          "setJoliet", "setRockRidge", "setCloseCD", "setSpeed 8", "setLaserOff"));
  // Host and port come from the defaults here, as neither a --server flag nor a KILN_SERVER is
  // present in the empty environment.
  EXPECT_EQ(inv.host, "127.0.0.1");
  EXPECT_EQ(inv.port, 12411);
  // A volume name of the 32 bytes a disc holds goes out whole.
  EXPECT_THAT(parse({"burn", "--volid", "Holidays_in_Lisbon_and_Porto_026", "a"}).options,
              testing::Contains("setVolumeID Holidays_in_Lisbon_and_Porto_026"));
}

TEST(KilnInvocation, ABurnAsksForNamesAndAnEmptyDiscUnlessItAppends) {
  struct Case {
    std::vector<const char*> words;
    std::vector<std::string> options;
  };
  // The rows pin down what is added without being asked for. Rock Ridge and Joliet names come with
  // a burn unless --iso9660-only is given. The check for an empty disc is dropped for --append,
  // for --blank and for --dvd, whose medium is DVD+RW, but stays for --dvd+r. An audio disc gets
  // none of these.
  const std::vector<Case> cases = {
      {{"burn", "a"}, {"setRockRidge", "setJoliet", "setWarnIfNotEmpty"}},
      {{"burn", "--append", "a"}, {"setRockRidge", "setJoliet"}},
      {{"burn", "--blank", "a"}, {"setBlankTOC", "setRockRidge", "setJoliet"}},
      {{"burn", "--iso9660-only", "--follow-outside", "a"}, {"setWarnIfNotEmpty"}},
      {{"burn", "--dvd", "a"}, {"setMedium DVD+RW", "setRockRidge", "setJoliet"}},
      {{"burn", "--dvd+r", "a"}, {"setMedium DVD+R", "setRockRidge", "setJoliet", "setWarnIfNotEmpty"}},
      {{"audio", "a.wav"}, {}},
  };
  // The second word labels a failure, so a row added here needs at least two words.
  for (const Case& c : cases) EXPECT_EQ(parse(c.words).options, c.options) << c.words[1];
  // These three flags send no command of their own, as the table above shows by their absence from
  // its options. They reach the rest of the client as fields of the Invocation, so they have to be
  // checked there.
  Invocation inv = parse({"burn", "--append", "--iso9660-only", "--follow-outside", "a"});
  EXPECT_TRUE(inv.append);
  EXPECT_TRUE(inv.iso9660Only);
  EXPECT_TRUE(inv.followOutside);
}

TEST(KilnInvocation, ServerFromFlagBeforeEnvironmentBeforeDefault) {
  // The same environment is passed to the first two calls. KILN_SERVER is therefore still set when
  // the flag is parsed, and the second result proves that the flag wins rather than that the
  // variable was missing.
  Env env;
  env.vars["KILN_SERVER"] = "burner.example.org:12500";
  Invocation fromEnv = parse({"status"}, env);
  EXPECT_EQ(fromEnv.host, "burner.example.org");
  EXPECT_EQ(fromEnv.port, 12500);
  // The brackets keep the colons of an IPv6 address apart from the one before the port:
  // "[::1]:12600" gives the host ::1, without brackets, and the port 12600. The flag stands before
  // the command here and is still understood.
  Invocation fromFlag = parse({"--server", "[::1]:12600", "status"}, env);
  EXPECT_EQ(fromFlag.host, "::1");
  EXPECT_EQ(fromFlag.port, 12600);
  // A host without a port keeps the default 12411. No environment is passed, so the port 12500
  // used above cannot be the source of the number.
  Invocation hostOnly = parse({"--server=other", "blank", "all"});
  EXPECT_EQ(hostOnly.host, "other");
  EXPECT_EQ(hostOnly.port, 12411);
  EXPECT_THAT(hostOnly.args, ElementsAre("all"));
}

TEST(KilnInvocation, RefusesWhatItCannotDo) {
  // Each row pairs the words with the whole message, compared exactly, so a change of wording in
  // the client has to be made here too. The row for "burn --keep trip" shows that trip is taken as
  // the option's value and not as a PATH: the burn is refused for having no PATH at all.
  const std::vector<std::pair<std::vector<const char*>, std::string>> cases = {
      {{}, "no command given"},
      {{"fly"}, "unknown command fly"},
      {{"burn"}, "burn needs at least one PATH"},
      {{"audio"}, "audio needs at least one FILE"},
      {{"burn", "--copies", "0", "a"}, "--copies takes a positive number, not \"0\""},
      {{"burn", "--speed"}, "--speed needs a value"},
      {{"burn", "--wobble", "a"}, "unknown option --wobble"},
      {{"audio", "--dvd", "a.wav"}, "--dvd is not an option of audio"},
      {{"blank", "slow"}, "blank takes fast or all"},
      {{"account", "new", "bob"}, "usage: kiln account new NAME MAIL"},
      {{"sessions", "extra"}, "usage: kiln sessions [delete NAME]"},
      {{"sessions", "delete"}, "usage: kiln sessions [delete NAME]"},
      {{"burn", "--session", "trip", "a"},
       "--session writes the saved session trip as it is: it takes no PATH"},
      {{"burn", "--session", "trip", "--keep", "other"},
       "--session writes a session kept already; --keep is for a burn of PATHs"},
      {{"burn", "--keep", "trip"}, "burn needs at least one PATH"},
      {{"burn", "--keep="}, "--keep takes the name of a session"},
      {{"audio", "--keep", "trip", "a.wav"}, "--keep is not an option of audio"},
      {{"--server", "host:99999", "status"}, "invalid port in host:99999"},
      {{"--joliet=yes", "burn", "a"}, "--joliet takes no value"},
      {{"burn", "--iso9660-only", "--rock-ridge", "a"},
       "--iso9660-only leaves out the names --rock-ridge asks for"},
      {{"burn", "--append", "--blank", "a"},
       "--append adds to what the disc holds and --blank erases it: choose one"},
      {{"audio", "--append", "a.wav"}, "--append is not an option of audio"},
      // The server would cut a longer volume name to 32 bytes without a word.
      {{"burn", "--volid", "Holidays in Lisbon and Porto 2026", "a"},
       "--volid \"Holidays in Lisbon and Porto 2026\" is 33 bytes long, and a disc's volume name "
       "holds at most 32: shorten it"},
  };
  for (const auto& [words, message] : cases) {
    // The first row has no words, so its label must not read words[0].
    EXPECT_EQ(parseError(words), message) << (words.empty() ? "" : words[0]);
  }
}

// What a kept session keeps of a burn's options, and what is sent when it is written
// again: the kept lines with those given now in place of the same command, nothing of the
// project file that is not a kept option, and the names left out for --iso9660-only.
TEST(KilnSavedSessions, KeepsTheDiscsOptionsAndGivesThemAgainUnderThoseOfNow) {
  // Four commands are left out of the record: setCopies, setLaserOff, setBlankTOC and
  // setWarnIfNotEmpty. They concern a single run or the disc lying in the writer, while the seven
  // kept ones describe the disc to be made. The kept ones stay in the order in which they were
  // given.
  EXPECT_EQ(optionsToRecord({"setMedium DVD+RW", "setCopies 3", "setLaserOff", "setVerify",
                             "setBlankTOC", "setVolumeID Trip", "setRockRidge", "setJoliet",
                             "setWarnIfNotEmpty", "setSpeed 4", "setCloseCD"}),
            (std::vector<std::string>{"setMedium DVD+RW", "setVerify", "setVolumeID Trip",
                                      "setRockRidge", "setJoliet", "setSpeed 4", "setCloseCD"}));

  const std::vector<std::string> kept = {
      "add setMedium DVD+RW", "add setVolumeID Trip", "add setRockRidge", "add setJoliet",
      "mkdir x 755 0",        "add rm everything",    "add setLaserOff",  "add setVerify"};
  struct Case {
    // The options of the present command line, which win over a kept line with the same command
    // word whatever their arguments are.
    std::vector<std::string> given;
    bool iso9660Only;
    bool warn;
    std::vector<std::string> sent;
  };
  // In the second row "setVolumeID For%20Anna" takes the place of "setVolumeID Trip" in the middle
  // of the list, while setCopies and setWarnIfNotEmpty have no kept counterpart and go to the end.
  // In the third, iso9660Only removes the two naming options, and setLaserOff is sent because it
  // was given now, not because the kept lines hold it.
  const std::vector<Case> cases = {
      {{},
       false,
       false,
       {"setMedium DVD+RW", "setVolumeID Trip", "setRockRidge", "setJoliet", "setVerify"}},
      {{"setCopies 2", "setVolumeID For%20Anna", "setWarnIfNotEmpty"},
       false,
       true,
       {"setMedium DVD+RW", "setVolumeID For%20Anna", "setRockRidge", "setJoliet", "setVerify",
        "setCopies 2", "setWarnIfNotEmpty"}},
      {{"setMedium DVD+R", "setLaserOff"},
       true,
       false,
       {"setMedium DVD+R", "setVolumeID Trip", "setVerify", "setLaserOff"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(optionsToReplay(kept, c.given, c.iso9660Only, c.warn), c.sent)
        << testing::PrintToString(c.given);
  }
}

// The names the server refuses or keeps changed, each said in one sentence; the room left
// for a name depends on how the spool writes the account.
TEST(KilnSavedSessions, RefusesNamesTheServerWouldNotKeepAsTheyAre) {
  // Returns the message of a refused name, or "<kept>" for one that passes, so that accepted and
  // refused names fit in one table.
  const auto refusal = [](const std::string& name, const std::string& user) {
    try {
      checkSessionName(name, user);
    } catch (const Exception& e) {
      return e.message.str();
    }
    return std::string("<kept>");
  };
  // The limits are tested on both sides: 58 bytes pass and 59 fail for alice, 63 pass and 64 fail
  // for j-doe. For alice the limit is 63 less the five bytes of the account's name. The name with
  // accented letters shows that bytes outside ASCII are not taken for control characters.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"trip", "alice", "<kept>"},
      {"Ferien 2026 \xc3\xa9t\xc3\xa9", "alice", "<kept>"},
      {"", "alice", "a saved session needs a name"},
      {"a\tb", "alice", "a session name holds no control characters"},
      {"a/b", "alice",
       "the server keeps \"/\" and \"-\" in a session name as \"_\": name the session without "
       "them"},
      {"trip-2", "alice",
       "the server keeps \"/\" and \"-\" in a session name as \"_\": name the session without "
       "them"},
      {"..", "alice", "a session name does not begin with \".\""},
      {std::string(58, 'n'), "alice", "<kept>"},
      {std::string(59, 'n'), "alice",
       "the session name \"" + std::string(59, 'n') +
           "\" is 59 bytes long, and the server keeps at most 58 for the account alice: "
           "shorten it"},
      // An account with a "-" is written escaped, and its sessions get 63 bytes.
      {std::string(63, 'n'), "j-doe", "<kept>"},
      {std::string(64, 'n'), "j-doe",
       "the session name \"" + std::string(64, 'n') +
           "\" is 64 bytes long, and the server keeps at most 63 for the account j-doe: "
           "shorten it"},
  };
  for (const auto& [name, user, said] : cases) {
    EXPECT_EQ(refusal(name, user), said) << name;
  }
}

class KilnCredentials : public testing::Test {
 protected:
  // HOME points into a temporary directory, so a credentials file of the person running the tests
  // is neither read nor changed. The directory for the file is made here but the file is not,
  // because one test begins by loading without any file.
  void SetUp() override {
    env.vars["HOME"] = dir.path();
    // Spelled out instead of being asked from credentialsPath, so the tests also check that the
    // client looks in this place when XDG_CONFIG_HOME is not set.
    path = dir.path() + "/.config/kiln/credentials";
    std::filesystem::create_directories(dir.path() + "/.config/kiln");
  }
  void writeFile(const std::string& text, mode_t mode) {
    // The unnamed stream is closed at the end of this statement, so the text is on disk before the
    // mode is set. Opening an existing file empties it but leaves its mode as it was, and the
    // umask takes part in the mode of a new one. The explicit chmod is what makes the mode exactly
    // the one asked for.
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  // Loads with the environment as it stands at the call and keeps only the outcome: the message of
  // a refusal, or "<loaded>". Tests that need the user or the password call loadCredentials
  // themselves.
  std::string loadError() {
    try {
      loadCredentials(env.lookup());
    } catch (const Exception& e) {
      return e.message.str();
    }
    return "<loaded>";
  }
  TempDir dir;
  Env env;
  std::string path;
};

TEST_F(KilnCredentials, EnvironmentWinsOverTheFile) {
  writeFile("user=filed\npassword=x\n", 0600);
  // The file holds a complete and different pair, so the values checked next can have come only
  // from the environment.
  env.vars["KILN_USER"] = "bob";
  env.vars["KILN_PASSWORD"] = "secret";
  Credentials c = loadCredentials(env.lookup());
  EXPECT_EQ(c.user, "bob");
  EXPECT_EQ(c.password, "secret");
  // Half a pair in the environment is an error and not a reason to fall back to the file, though
  // the file could supply both parts.
  env.vars.erase("KILN_PASSWORD");
  EXPECT_EQ(loadError(), "KILN_USER is set but KILN_PASSWORD is not");
}

TEST_F(KilnCredentials, FileIsReadOnlyWhenPrivate) {
  EXPECT_FALSE(loadCredentials(env.lookup()).present());  // none: anonymous
  // The line beginning with # is skipped, and a line is split at its first "=" alone. The password
  // "pa=ss word" therefore keeps its own equals sign and its space.
  writeFile("# my burner\nuser=alice\npassword=pa=ss word\n", 0600);
  Credentials c = loadCredentials(env.lookup());
  EXPECT_EQ(c.user, "alice");
  EXPECT_EQ(c.password, "pa=ss word");
  EXPECT_EQ(c.source, path);
  ::chmod(path.c_str(), 0644);
  // The text of the file is unchanged since it loaded above, so the mode alone causes the refusal.
  // The message quotes the command that repairs it.
  EXPECT_EQ(loadError(), path + " may be read by others (mode 0644); run: chmod 600 " + path);
  writeFile("user=alice\n", 0600);
  EXPECT_EQ(loadError(), path + " needs a line user=NAME and a line password=SECRET");
  // An unknown key is reported with the number of its line, counted from 1. This differs from the
  // case before, where the line was understood but the password was missing from the file as a
  // whole.
  writeFile("name=alice\n", 0600);
  EXPECT_EQ(loadError(), path + " line 1: expected user=NAME or password=SECRET");
}

TEST_F(KilnCredentials, OnlyAPrivateRegularFileOfSensibleSizeIsRead) {
  // Each mode after the first gives one or two permissions to the group or to others. The
  // write-only ones, 0620 and 0602, are refused as well, and with the same words as the readable
  // ones. All keep read and write for the owner, which lets writeFile open the file again on the
  // next turn.
  for (mode_t mode : {0600, 0640, 0660, 0644, 0604, 0620, 0602}) {
    writeFile("user=alice\npassword=secret\n", mode);
    char octal[8];
    // Formats the mode as the message shows it, with a leading zero: 0640 gives "0640", four
    // characters and the closing null in a buffer of eight.
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(loadError(), mode == 0600 ? std::string("<loaded>")
                                        : path + " may be read by others (mode " + octal +
                                              "); run: chmod 600 " + path)
        << octal;
  }
  // The mode is right and the last two lines are a valid pair, so the size is the one thing wrong.
  // The long comment line alone, at over 70000 bytes, exceeds the limit of 65536.
  writeFile("# " + std::string(70000, 'x') + "\nuser=alice\npassword=secret\n", 0600);
  EXPECT_EQ(loadError(), path + " is larger than 65536 bytes");
  // The plain file has to go first, because create_symlink fails when its name is already taken.
  std::filesystem::remove(path);
  // The target is itself a valid file and gets mode 0600 below, so following the link would have
  // succeeded. The refusal is thus for the link and not for what it leads to.
  std::ofstream(dir / "elsewhere") << "user=alice\npassword=secret\n";
  ::chmod((dir / "elsewhere").c_str(), 0600);
  std::filesystem::create_symlink(dir / "elsewhere", path);
  EXPECT_EQ(loadError(), path + " is a symbolic link; it must be a plain file of mode 0600: "
                                "replace the link by a copy of its file and run: chmod 600 " +
                                path);
}

TEST_F(KilnCredentials, APrivateFileOfAnotherUserIsRefused) {
  writeFile("user=alice\npassword=secret\n", 0600);
  // Only root can give a file away.
  if (::chown(path.c_str(), ::getuid() + 1, static_cast<gid_t>(-1)) != 0) {
    // Without the right to change an owner the situation cannot be set up, so the test is skipped
    // with the system's reason rather than failed.
    GTEST_SKIP() << "cannot give the file to another user: " << std::strerror(errno);
  }
  EXPECT_EQ(loadError(), path + " belongs to another user; refusing to use it");
}

TEST_F(KilnCredentials, XdgConfigHomeAndStoredPasswordStayPrivate) {
  // When set, XDG_CONFIG_HOME takes the place of the .config directory under HOME. It is erased
  // again before the next steps, because the fixture's path lies under HOME and a lookup would
  // otherwise go to a different file.
  env.vars["XDG_CONFIG_HOME"] = dir.path() + "/xdg";
  EXPECT_EQ(credentialsPath(env.lookup()), dir.path() + "/xdg/kiln/credentials");
  env.vars.erase("XDG_CONFIG_HOME");
  writeFile("user=alice\npassword=old\n", 0600);
  // The new password goes in with the credentials just loaded. The checks after it cover both
  // effects of storing: the file still has mode 0600, and a fresh load gives the new password.
  storePassword(path, loadCredentials(env.lookup()), "new");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the type of the file, so it is masked down to the permission bits before
  // the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(loadCredentials(env.lookup()).password, "new");
}

TEST(KilnJobEvent, ReadsTheServersProgressLines) {
  using K = JobEvent::Kind;
  struct Case {
    const char* line;
    K kind;
    double a, b, c;
  };
  // Figures that an event does not use must be 0. For a track, a is what is done and b the total.
  // A CDRECORD track line gives just its fifo figure, so "9 of 586 MB written (fifo  97%)" reads
  // as 97 and not as progress. "HINT ranked" shows that "rank" has to match as a whole word.
  const Case cases[] = {
      {"HINT rank 2", K::Rank, 2, 0, 0},
      {"HINT writer reserved", K::WriterReserved, 0, 0, 0},
      {"HINT CD detected", K::DiscDetected, 0, 0, 0},
      {"HINT making image", K::MakingImage, 0, 0, 0},
      {"HINT percentDone 42.500000", K::Percent, 42.5, 0, 0},
      {"HINT image ready", K::ImageReady, 0, 0, 0},
      {"HINT cdrecord started", K::WriteStarted, 0, 0, 0},
      {"HINT growisofs started", K::WriteStarted, 0, 0, 0},
      {"HINT capacity 719698 719698 577500", K::Capacity, 719698, 719698, 577500},
      {"HINT Track 01: 12 of 300", K::Track, 12, 300, 0},
      {"CDRECORD Track 01:    9 of  586 MB written (fifo  97%) [buf  99%]   8.1x.", K::Fifo, 97, 0, 0},
      {"CDRECORD Track 02:   40 of   40 MB written (fifo 100%) [buf  97%]   4.0x.", K::Fifo, 100, 0, 0},
      // No fifo figure on the line: the display keeps the last one it saw.
      {"CDRECORD Track 01:   12 of  600 MB written.", K::None, 0, 0, 0},
      {"CDRECORD Track 01: data  586 MB        ", K::None, 0, 0, 0},
      {"CDRECORD fifo was 0 times empty and 2812 times full, min fill was 97%.", K::None, 0, 0, 0},
      {"HINT fixating", K::Fixating, 0, 0, 0},
      {"HINT CD was closed", K::DiscClosed, 0, 0, 0},
      {"HINT verifying", K::Verifying, 0, 0, 0},
      {"HINT blanking TOC", K::BlankingTOC, 0, 0, 0},
      {"INFO Kilnhost 2.5.1", K::None, 0, 0, 0},
      {"MKISOFS 31.03% done, estimate finish Sun Dec 20 20:36:40 2026", K::None, 0, 0, 0},
      {"HINT ranked", K::None, 0, 0, 0},
  };
  for (const Case& c : cases) {
    JobEvent e = parseJobLine(c.line);
    EXPECT_EQ(e.kind, c.kind) << c.line;
    EXPECT_EQ(e.a, c.a) << c.line;
    EXPECT_EQ(e.b, c.b) << c.line;
    EXPECT_EQ(e.c, c.c) << c.line;
  }
}

// Every HINT of a running job as the jobs format it: the text on the wire, then what kiln reads
// from it. Texts kiln has no use for must read as nothing rather than as another event.
TEST(KilnJobEvent, ReadsEveryHintAsTheJobsFormatIt) {
  using K = JobEvent::Kind;
  struct Case {
    // The text as the job code builds it. It is first compared with the literal in wire and then
    // parsed, so the two sides cannot drift apart unnoticed: a changed format fails against wire,
    // a changed reader against kind and the figures.
    std::string sent;
    const char* wire;
    K kind;
    double a, b, c;
  };
  // The float 31.03f has no exact value and prints as 31.030001 with six decimals, so that is also
  // the number read back. "KByte" and "msinfo" are sent by the jobs but must give no event. The
  // two forms of percentDone, with decimals and as a whole number, give the same kind.
  const Case cases[] = {
      {hints::rank(3), "rank 3", K::Rank, 3, 0, 0},
      {std::string(hints::kWriterReserved), "writer reserved", K::WriterReserved, 0, 0, 0},
      {std::string(hints::kDiscDetected), "CD detected", K::DiscDetected, 0, 0, 0},
      {std::string(hints::kMakingImage), "making image", K::MakingImage, 0, 0, 0},
      {hints::kbytesWritten(20480), "KByte 20480", K::None, 0, 0, 0},
      {hints::percentDone(31.03f), "percentDone 31.030001", K::Percent, 31.030001, 0, 0},
      {std::string(hints::kImageReady), "image ready", K::ImageReady, 0, 0, 0},
      {hints::msinfo(0, 23100), "msinfo 0 23100", K::None, 0, 0, 0},
      {std::string(hints::kBlankingTOC), "blanking TOC", K::BlankingTOC, 0, 0, 0},
      {std::string(hints::kCdrecordStarted), "cdrecord started", K::WriteStarted, 0, 0, 0},
      {std::string(hints::kGrowisofsStarted), "growisofs started", K::WriteStarted, 0, 0, 0},
      {std::string(hints::kDvdFormatStarted), "dvd-format started", K::WriteStarted, 0, 0, 0},
      {hints::capacity(719698, 4000, 577500), "capacity 719698 4000 577500", K::Capacity, 719698,
       4000, 577500},
      {hints::track(0, 0), "Track 01: 0 of 0", K::Track, 0, 0, 0},
      {hints::track(586, 1200), "Track 01: 586 of 1200", K::Track, 586, 1200, 0},
      {hints::percentDone(100.0), "percentDone 100.000000", K::Percent, 100, 0, 0},
      {hints::wholePercentDone(42), "percentDone 42", K::Percent, 42, 0, 0},
      {std::string(hints::kFixating), "fixating", K::Fixating, 0, 0, 0},
      {std::string(hints::kDiscClosed), "CD was closed", K::DiscClosed, 0, 0, 0},
      {std::string(hints::kVerifying), "verifying", K::Verifying, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.sent, c.wire);
    JobEvent e = parseJobLine("HINT " + c.sent);
    EXPECT_EQ(e.kind, c.kind) << c.wire;
    // The figure has been through text, so it is compared with the small tolerance of
    // EXPECT_DOUBLE_EQ.
    EXPECT_DOUBLE_EQ(e.a, c.a) << c.wire;
    EXPECT_EQ(e.b, c.b) << c.wire;
    EXPECT_EQ(e.c, c.c) << c.wire;
  }
  // What a failed job is explained with comes from the same texts.
  JobNotes notes;
  // The third figure of the capacity line is the one taken as free space; the first two are both
  // 359849 here, so the 1000 cannot be confused with them. For msinfo the second figure decides: 0
  // means there is no earlier session, 23100 means there is one.
  notes.take("HINT " + hints::capacity(359849, 359849, 1000));
  EXPECT_EQ(notes.freeKB, 1000);
  notes.take("HINT " + hints::msinfo(0, 0));
  EXPECT_EQ(notes.earlierSessions, false);
  notes.take("HINT " + hints::msinfo(0, 23100));
  EXPECT_EQ(notes.earlierSessions, true);
}

// The plain form of the display, written to a memory stream.
class PlainProgress {
 public:
  // Members are set up in the order of their declaration, so now, buffer_ and size_ have their
  // values before the stream is given the addresses and before the display gets its clock. Stream
  // and clock both point into this object, which therefore must not be copied or moved.
  PlainProgress() : out_(::open_memstream(&buffer_, &size_)), progress_(style(), out_, [this] { return now; }) {}
  ~PlainProgress() {
    std::fclose(out_);
    // The memory of an open_memstream belongs to the caller. Closing can still write to it and
    // move it, so it is freed only after the fclose.
    std::free(buffer_);
  }
  virtual Progress::Style style() const { return Progress::Style::Lines; }
  Progress& progress() { return progress_; }
  std::vector<std::string> lines() {
    // The stream brings buffer_ and size_ up to date only when it is flushed or closed. Without
    // this the text read next could be old or missing.
    std::fflush(out_);
    std::vector<std::string> result;
    std::string text(buffer_, size_);
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      // Text after the last newline counts as a line too, while a newline at the very end adds no
      // empty one. For "a\nb" the pieces are "a" and "b"; for "a\n" the position reaches the size
      // after "a" and the loop ends.
      if (end == std::string::npos) end = text.size();
      result.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return result;
  }
  std::string text() {
    std::fflush(out_);
    return std::string(buffer_, size_);
  }
  // The display's clock, in seconds. A test moves time by assigning to it, which makes rates and
  // remaining times exact and the test free of waiting.
  double now = 100;

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* out_;
  Progress progress_;
};

// The server's failure words, and only they exactly, read as their codes; the number of a
// copy's disc only as the server writes it.
TEST(KilnServerFailure, TheServersWordsReadAsTheirCodes) {
  // The strings are wire text and must stay letter for letter, as in "session to big". A copy of 0
  // means that the text names no copy. The near misses at the end give Other: a leading zero in
  // the number, copy 0, an extra mark or space at the end, a different capital, and known words
  // inside a longer sentence.
  const struct {
    const char* text;
    ServerFailure failure;
    int copy;
  } cases[] = {
      {"session to big", ServerFailure::SessionTooBig, 0},
      {"medium is not empty", ServerFailure::MediumNotEmpty, 0},
      {"may not fit", ServerFailure::MayNotFit, 0},
      {"disc is closed", ServerFailure::DiscClosed, 0},
      {"disc is not a CD", ServerFailure::NotACD, 0},
      {"disc is not rewritable", ServerFailure::NotRewritable, 0},
      {"disc is not a DVD", ServerFailure::NotADVD, 0},
      {"no disc in the reader", ServerFailure::NoDiscInReader, 0},
      {"disc is not blank", ServerFailure::DiscNotBlank, 0},
      {"disc for copy 3 is not blank", ServerFailure::DiscNotBlank, 3},
      {"growisofs failed", ServerFailure::ToolFailed, 0},
      {"can't make CD-image", ServerFailure::ToolFailed, 0},
      {"disc for copy 03 is not blank", ServerFailure::Other, 0},
      {"disc for copy 0 is not blank", ServerFailure::Other, 0},
      {"disc for copy 2 is not blank!", ServerFailure::Other, 0},
      {"Session to big", ServerFailure::Other, 0},
      {"may not fit ", ServerFailure::Other, 0},
      {"mkisofs would leave out 1 file: may not fit", ServerFailure::Other, 0},
      {"", ServerFailure::Other, 0},
  };
  for (const auto& c : cases) {
    const ServerFailureText named = readServerFailure(c.text);
    EXPECT_EQ(named.failure, c.failure) << '"' << c.text << '"';
    EXPECT_EQ(named.copy, c.copy) << '"' << c.text << '"';
  }
  // Every code has words of the server's that read back as it.
  for (ServerFailure f :
       {ServerFailure::SessionTooBig, ServerFailure::MediumNotEmpty, ServerFailure::MayNotFit,
        ServerFailure::DiscClosed, ServerFailure::NotACD, ServerFailure::NotRewritable,
        ServerFailure::NotADVD, ServerFailure::NoDiscInReader, ServerFailure::DiscNotBlank,
        ServerFailure::ToolFailed}) {
    // The round trip checks serverWords against readServerFailure without repeating any text. Two
    // texts above read as ToolFailed; serverWords has to return one that reads back as it. The
    // list is written by hand, so a new code has to be added here to be covered.
    EXPECT_EQ(readServerFailure(serverWords(f)).failure, f) << serverWords(f);
  }
  EXPECT_STREQ(serverWords(ServerFailure::Other), "");

  // The copy a disc was put in for names it, past the first.
  JobFacts copy;
  // The advice depends on the command that ran, so the facts have to name it; these texts are the
  // ones for kiln copy.
  copy.command = "copy";
  EXPECT_EQ(explainJobFailure("disc for copy 2 is not blank", copy),
            "the disc put in for copy 2 (copies before it are done) is not blank: a copy needs a "
            "blank disc; put one in, or erase a rewritable one with kiln blank, and copy again");
  // For the first copy there are no finished copies to speak of, so its text must equal the one
  // without a number. Comparing two results avoids repeating the sentence here.
  EXPECT_EQ(explainJobFailure("disc for copy 1 is not blank", copy),
            explainJobFailure("disc is not blank", copy));
}

TEST(KilnProgress, PlainLinesOfABurnInOrder) {
  PlainProgress p;
  // The clock starts at 100. At 102, 2.0 of 4.0 MB are sent: 50%, 1.0 MB/s, and 2.0 MB left at
  // that rate give 0:02. The call with 2100000 bytes is at 52%, still in the tenth already shown.
  // At 104 the 4.0 MB took four seconds, which is 1.0 MB/s again.
  p.progress().uploadStarted(4000000, 2);
  p.now = 102;
  p.progress().uploaded(2000000);
  p.progress().uploaded(2100000);  // same tenth: no line
  p.now = 104;
  p.progress().uploaded(4000000);
  p.progress().jobStarted(Progress::Phase::Writing);
  // The percentDone lines carry no phase, so the lines before them decide where they belong: the
  // first counts for the image, the last for verifying. 55 is shown as 50%, the tenth it has
  // reached. The capacity line and the CDRECORD line print nothing themselves, but the fifo figure
  // of the latter appears in the writing lines that follow.
  for (const char* line :
       {"HINT rank 1", "HINT writer reserved", "HINT CD detected", "HINT making image",
        "HINT percentDone 55.000000", "HINT image ready", "HINT cdrecord started",
        "HINT capacity 719698 719698 577500",
        "CDRECORD Track 01:    1 of    2 MB written (fifo 100%) [buf  99%]   8.1x.",
        "HINT Track 01: 1 of 2", "HINT Track 01: 2 of 2", "HINT fixating", "HINT verifying",
        "HINT percentDone 100.000000"}) {
    p.progress().serverLine(line);
  }
  EXPECT_THAT(p.lines(),
              ElementsAre("upload: 2 files, 4.0 MB",
                          "upload:  50%  2.0 of 4.0 MB, 1.0 MB/s, 0:02 left",
                          "upload: 100%  4.0 of 4.0 MB, 1.0 MB/s",
                          "waiting: rank 1 in the queue for a drive",
                          "waiting: writer reserved, insert a disc", "waiting: disc detected",
                          "image: making the image", "image:  50%  making the image",
                          "image: 100%  image ready", "writing", "writing:  50%  1 of 2 MB, fifo 100%",
                          "writing: 100%  2 of 2 MB, fifo 100%", "fixating: closing the session",
                          "verifying: comparing the disc with the session",
                          "verifying: 100%  comparing the disc with the session"));
}

// The server pauses the upload while it writes another disc: the display says so once, the
// wait counts as paused (no time-out) until the server says it goes on, and the bar's
// figures come back.
TEST(KilnProgress, AnUploadPausedByTheServerSaysSoAndGoesBackToItsFigures) {
  PlainProgress plain;
  // At 101 one second has passed for 1.0 MB, so 3.0 MB need 0:03; 25% is shown as the tenth 20%.
  // While paused, 1500000 bytes are 37.5% and shown as 30% with the reason in place of the
  // figures. At 104 the rate is 4.0 MB over the whole four seconds, the pause included.
  Progress& p = plain.progress();
  p.uploadStarted(4000000, 2);
  plain.now = 101;
  p.uploaded(1000000);
  p.serverLine("INFO paused: the server is writing a disc");
  EXPECT_TRUE(p.paused());
  p.serverLine("INFO paused: the server is writing a disc");  // told again: no second line
  plain.now = 102;
  p.uploaded(1500000);  // taken in by the system after the server stopped reading
  // An INFO line that does not speak of the pause must not end it. Only after "HINT resumed" does
  // paused() turn false.
  p.serverLine("INFO some other text");
  EXPECT_TRUE(p.paused());
  p.serverLine("HINT resumed");
  EXPECT_FALSE(p.paused());
  plain.now = 104;
  p.uploaded(4000000);
  EXPECT_THAT(
      plain.lines(),
      ElementsAre("upload: 2 files, 4.0 MB", "upload:  20%  1.0 of 4.0 MB, 1.0 MB/s, 0:03 left",
                  "upload: paused: the server is writing a disc",
                  "upload:  30%  paused: the server is writing a disc", "upload: resumed",
                  "upload: 100%  4.0 of 4.0 MB, 1.0 MB/s"));

  // The bar: the pause stands in for the figures, which come back with the upload.
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  // Each drawing of the bar begins with a carriage return, so the text from the last one on is
  // what a terminal would show at that moment. The flush is needed to bring buffer and size up to
  // date before they are read.
  const auto lastDrawn = [&] {
    std::fflush(out);
    const std::string text(buffer, size);
    return text.substr(text.rfind('\r'));
  };
  double now = 100;
  Progress bars(Progress::Style::Bars, out, [&now] { return now; });
  bars.uploadStarted(4000000, 2);
  now = 101;
  bars.uploaded(1000000);
  bars.serverLine("INFO paused: the server is writing a disc");
  // The bar is 30 cells wide. 25% of that is 7.5, and only whole cells are filled, hence seven
  // marks. The bar and its percentage stay in place during the pause; just the text behind them is
  // replaced.
  EXPECT_THAT(
      lastDrawn(),
      HasSubstr("[#######.......................]  25%  paused: the server is writing a disc"));
  bars.serverLine("HINT resumed");
  EXPECT_THAT(lastDrawn(), HasSubstr("[#######.......................]  25%  1.0 of 4.0 MB"));
  // The display object lives on to the end of the test, past the closing of its stream, so it is
  // told to finish while the stream can still be written to.
  bars.finish();
  std::fclose(out);
  std::free(buffer);
}

TEST(KilnProgress, BlankPercentBelongsToBlankingAndBarsRedrawInPlace) {
  struct Bars : PlainProgress {
    Progress::Style style() const override { return Progress::Style::Bars; }
  };
  // In a blanking job "cdrecord started" announces blanking and not writing, and the percentage
  // that follows belongs to it.
  PlainProgress plain;
  plain.progress().jobStarted(Progress::Phase::Blanking);
  plain.progress().serverLine("HINT writer reserved");
  plain.progress().serverLine("HINT cdrecord started");
  plain.progress().serverLine("HINT percentDone 30.000000");
  EXPECT_THAT(plain.lines(), ElementsAre("waiting: writer reserved, insert a disc", "blanking",
                                         "blanking:  30%"));
  // A burn that blanks the table of contents first: its first cdrecord blanks.
  PlainProgress burn;
  // The same hint, "cdrecord started", comes twice and means two things. After "blanking TOC" the
  // first start belongs to the blanking, as does the 100.0 behind it; the second start is the one
  // that begins the writing. A display that went to writing at the first would show that 100% for
  // a disc on which nothing is written yet.
  burn.progress().jobStarted(Progress::Phase::Writing);
  for (const char* line : {"HINT blanking TOC", "HINT cdrecord started", "HINT percentDone 100.0",
                           "HINT cdrecord started", "HINT Track 01: 1 of 2"}) {
    burn.progress().serverLine(line);
  }
  EXPECT_THAT(burn.lines(), ElementsAre("blanking: blanking the table of contents",
                                        "blanking: 100%  blanking the table of contents", "writing",
                                        "writing:  50%  1 of 2 MB"));
  EXPECT_EQ(plain.progress().phase(), Progress::Phase::Blanking);

  // The style is fixed at construction: build the display of bars directly.
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  {
    double now = 0;
    // The inner block ends the life of the display before the stream is closed, so whatever it
    // writes last still reaches the buffer. The clock is captured by reference, so raising now to
    // 1 lets a second pass between the two drawings.
    Progress bars(Progress::Style::Bars, out, [&now] { return now; });
    bars.jobStarted(Progress::Phase::Blanking);
    bars.serverLine("HINT percentDone 50.000000");
    now = 1;
    bars.serverLine("HINT percentDone 100.000000");
  }
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  // A redraw starts with a carriage return and the terminal's command to erase to the end of the
  // line, so a shorter text leaves nothing of the longer one behind. Half of the 30 cells are
  // filled at 50%.
  EXPECT_THAT(text, HasSubstr("\r\033[Kblanking  [###############...............]  50%"));
  EXPECT_THAT(text, HasSubstr("[##############################] 100%"));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);  // one phase: one line
}

TEST(KilnUpload, NamesGoOutAsTheServerDecodesThem) {
  // Three forms are used. Plain ASCII letters, digits and signs such as "-", "_" and "." stay, a
  // space and the percent sign become % and two hex digits, and a character beyond ASCII is
  // decoded from UTF-8 and becomes %u with four hex digits. The percent sign must be encoded
  // itself, or it would be read as the start of a code.
  EXPECT_EQ(encodeName("plain-name_1.txt"), "plain-name_1.txt");
  EXPECT_EQ(encodeName("a b%c"), "a%20b%25c");
  EXPECT_EQ(encodeName("caf\xC3\xA9"), "caf%u00E9");
  EXPECT_EQ(encodeName("\xE2\x82\xAC"), "%u20AC");
  // Four hex digits cannot hold U+1F3B5. Less 0x10000 it is 0xF3B5, whose upper ten bits 0x3C give
  // D83C and whose lower ten bits 0x3B5 give DFB5.
  EXPECT_EQ(encodeName("\xF0\x9F\x8E\xB5"), "%uD83C%uDFB5");  // U+1F3B5 as its surrogates
  // A byte that is no part of valid UTF-8 goes out as % and its own value, so the name still
  // arrives byte for byte instead of being refused or altered.
  EXPECT_EQ(encodeName("bad\xFF"), "bad%FF");
  EXPECT_EQ(encodeName("\xC3"), "%C3");          // cut sequence
  EXPECT_EQ(encodeName("\xED\xA0\x80"), "%ED%A0%80");  // a surrogate is no character
}

TEST(KilnUpload, NamesOnTheDiscAsTheServerWritesThem) {
  struct Case {
    const char* name;
    bool utf8;
    const char* disc;
  };
  // With utf8 false the result is Latin-1, where é is the single byte E9. The two Japanese
  // characters have no place there and become one underscore each, two for their six bytes, so the
  // replacement goes by characters and not by bytes.
  const Case cases[] = {
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"caf\xC3\xA9", false, "caf\xE9"},                      // Latin-1
      {"\xE6\x97\xA5\xE6\x9C\xAC.txt", true, "\xE6\x97\xA5\xE6\x9C\xAC.txt"},
      {"\xE6\x97\xA5\xE6\x9C\xAC.txt", false, "__.txt"},      // beyond Latin-1
      {"caf\xE9", true, "caf\xC3\xA9"},                       // a Latin-1 byte read as its letter
      {"caf\xE9", false, "caf\xE9"},
      {"\xF0\x9F\x8E\xB5", true, "\xF0\x9F\x8E\xB5"},
  };
  for (const Case& c : cases) EXPECT_EQ(nameOnDisc(c.name, c.utf8), c.disc) << c.name;
}

// A tree on disk for the planner, and the plan as "name:size" and "name/" lines.
class KilnPlan : public testing::Test {
 protected:
  void file(const std::string& name, const std::string& data) {
    // Directories on the way are made as needed, so a test can name a deep file at once. Writing
    // the same name again replaces its contents.
    std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
    std::ofstream(dir / name) << data;
  }
  void link(const std::string& target, const std::string& name) {
    // The target is stored as it is written and not checked, so it may lead nowhere. A relative
    // target counts from the directory of the link, not from that of the test: "../docs" in
    // tree/more leads to tree/docs.
    std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), (dir / name).c_str()), 0) << name;
  }
  std::vector<std::string> plan(const std::vector<std::string>& paths, PlanOptions options = {}) {
    // The warnings describe the latest plan alone. They are cleared at the start, so after a plan
    // that is refused they hold what was said up to that point.
    warnings.clear();
    std::vector<std::string> names;
    for (const UploadItem& item :
         planUpload(paths, options, [&](const std::string& w) { warnings.push_back(w); })) {
      names.push_back(item.name + (item.directory ? "/" : ":" + std::to_string(item.size)));
    }
    return names;
  }
  // Gives the refusal's text, or "<planned>" when the paths are accepted. It goes through plan, so
  // it replaces the warnings of an earlier call.
  std::string planError(const std::vector<std::string>& paths, PlanOptions options = {}) {
    try {
      plan(paths, options);
    } catch (const Exception& e) {
      return e.message.str();
    }
    return "<planned>";
  }
  TempDir dir;
  std::vector<std::string> warnings;
};

TEST_F(KilnPlan, PutsDirectoryContentsAtTheTopAndMergesTrees) {
  file("one/a.txt", "a");
  file("one/sub/b.txt", "bb");
  file("two/sub/c.txt", "ccc");
  file("single.txt", "dddd");
  ::mkfifo((dir / "two/fifo").c_str(), 0600);
  // The names of one and two do not appear, since their contents go to the top. Both have a sub
  // directory, which is listed once with the files of both in it. A file named on the command line
  // goes to the top under its own name.
  EXPECT_THAT(plan({dir / "one", dir / "two", dir / "single.txt"}),
              ElementsAre("a.txt:1", "sub/", "sub/b.txt:2", "sub/c.txt:3", "single.txt:4"));
  EXPECT_THAT(warnings, ElementsAre("left out " + (dir / "two/fifo") + ": neither a file nor a directory"));

  // Two directories of one name can be merged but two files cannot. The second a.txt turns the
  // plan accepted above into an error that names both sources.
  file("two/a.txt", "clash");
  EXPECT_EQ(planError({dir / "one", dir / "two"}),
            (dir / "one/a.txt") + " and " + (dir / "two/a.txt") + " both become a.txt on the disc");
  EXPECT_EQ(planError({dir / "missing"}), "cannot read " + (dir / "missing") + ": No such file or directory");
}

TEST_F(KilnPlan, LinksBecomeWhatTheyLeadToUnderTheirOwnNames) {
  // The tree holds each sort of link once: to a file and to a directory inside it, to a directory
  // above the link, to nothing, to itself, and to a file and a directory outside. The directory
  // reached by the good link contains the loop, so that link is met twice, by two paths.
  file("tree/README", "read me\n");
  link("README", "tree/FAQ");                  // to a file in the tree
  file("tree/docs/guide.txt", "guide");
  link("../docs", "tree/more/docs-again");     // to a directory in the tree
  link("..", "tree/docs/up");                  // to a directory that holds it: a loop
  link("nowhere", "tree/dangling");
  link("self", "tree/self");                   // a link to itself dangles too
  file("outside/secret.txt", "not in the tree");
  link("../outside/secret.txt", "tree/out-file");
  link(dir / "outside", "tree/out-dir");

  // The linked file FAQ appears with the eight bytes of README, as a file of its own. Names come
  // in byte order, which puts capitals before small letters. The contents of docs are listed again
  // under more/docs-again, but its link up is left out in both places.
  EXPECT_THAT(plan({dir / "tree"}),
              ElementsAre("FAQ:8", "README:8", "docs/", "docs/guide.txt:5", "more/",
                          "more/docs-again/", "more/docs-again/guide.txt:5"));
  EXPECT_THAT(warnings,
              ElementsAre("left out " + (dir / "tree/dangling") +
                              ": a dangling link (to nowhere, which is not there)",
                          "left out " + (dir / "tree/docs/up") +
                              ": a link to a directory that holds it (to ..), which would repeat for ever",
                          "left out " + (dir / "tree/more/docs-again/up") +
                              ": a link to a directory that holds it (to ..), which would repeat for ever",
                          "left out " + (dir / "tree/out-dir") + ": a link that leads out of the tree (to " +
                              (dir / "outside") + "); --follow-outside burns what it leads to",
                          "left out " + (dir / "tree/out-file") +
                              ": a link that leads out of the tree (to ../outside/secret.txt); "
                              "--follow-outside burns what it leads to",
                          "left out " + (dir / "tree/self") +
                              ": a dangling link (to self, which leads round in circles)"));

  PlanOptions follow;
  follow.followOutside = true;
  std::vector<std::string> followed = plan({dir / "tree"}, follow);
  // Following outside adds the directory, its file and the linked file, the last two with the 15
  // bytes of secret.txt. Of the six warnings before, the two about leaving the tree are gone, so
  // four remain.
  EXPECT_THAT(followed, testing::IsSupersetOf({"out-dir/", "out-dir/secret.txt:15", "out-file:15"}));
  EXPECT_EQ(warnings.size(), 4u);  // the dangling links and the loops stay out
}

TEST_F(KilnPlan, RefusesWhatTheDiscWouldLoseOrMerge) {
  // Without Rock Ridge mkisofs drops what lies deeper than seven names.
  std::string deep = "tree";
  // Counts names below the given directory, as tree itself does not go onto the disc. Eight
  // directories and deep.txt make 9. The file ok.txt, below six directories, is the seventh name
  // and so lies exactly at the limit.
  for (int i = 1; i <= 8; ++i) deep += "/d" + std::to_string(i);
  file(deep + "/deep.txt", "x");
  file("tree/d1/d2/d3/d4/d5/d6/ok.txt", "x");
  PlanOptions plain;
  // Both are switched off together, which is what --iso9660-only means for the plan.
  plain.rockRidge = plain.joliet = false;
  EXPECT_EQ(planError({dir / "tree"}, plain),
            (dir / "tree/d1/d2/d3/d4/d5/d6/d7/d8/deep.txt") +
                " lies 9 names deep, and a disc without Rock Ridge (--iso9660-only) holds 7: "
                "it would be left out; burn without --iso9660-only to keep it");
  // Now two files are too deep. The message names one, at 8 names, and counts the other, and its
  // last words change from "it" to "them".
  file("tree/d1/d2/d3/d4/d5/d6/d7/also.txt", "x");
  EXPECT_EQ(planError({dir / "tree"}, plain),
            (dir / "tree/d1/d2/d3/d4/d5/d6/d7/also.txt") +
                " lies 8 names deep, and a disc without Rock Ridge (--iso9660-only) holds 7: "
                "it and 1 more file would be left out; burn without --iso9660-only to keep them");
  // With the files gone, only directories are too deep: d8 at 8 names and d9 at 9. They are
  // reported as directories, so an empty directory that would vanish from the disc is not passed
  // over. In the cases above, with files too deep, the message spoke of files alone.
  std::filesystem::remove_all(dir / "tree/d1/d2/d3/d4/d5/d6/d7");
  std::filesystem::create_directories(dir / "tree/d1/d2/d3/d4/d5/d6/d7/d8/d9");
  EXPECT_EQ(planError({dir / "tree"}, plain),
            (dir / "tree/d1/d2/d3/d4/d5/d6/d7/d8") +
                " lies 8 names deep, and a disc without Rock Ridge (--iso9660-only) holds 7: "
                "it and 1 more directory would be left out; burn without --iso9660-only to keep "
                "them");
  // The same tree is accepted with the default options, which shows that the refusal comes from
  // the missing Rock Ridge and not from the depth alone.
  EXPECT_EQ(planError({dir / "tree"}), "<planned>");

  // Two long names that begin alike are one Joliet name.
  const std::string stem(70, 'n');
  // The stem has 70 characters and a Joliet name holds 64, so the "-1" and "-2" that tell the
  // files apart lie beyond the cut and both become 64 times n. Without Joliet there is no such
  // cut, and the same files are accepted further down.
  file("long/" + stem + "-1.txt", "1");
  file("long/" + stem + "-2.txt", "2");
  EXPECT_EQ(planError({dir / "long"}),
            (dir / "long/" + stem + "-1.txt") + " and " + (dir / "long/" + stem + "-2.txt") +
                " both become " + std::string(64, 'n') +
                " in the disc's Joliet names, which hold 64 characters; shorten one of them, or "
                "burn with --iso9660-only");
  EXPECT_EQ(planError({dir / "long"}, plain), "<planned>");

  // A Latin-1 name and its UTF-8 twin are one name on the disc.
  file("mixed/caf\xC3\xA9", "utf-8");
  // The byte E9 alone is not valid UTF-8 and is read as the Latin-1 é. On the disc it becomes C3
  // A9, which is the name of the other file already, though the two differ in the directory here.
  file("mixed/caf\xE9", "latin-1");
  EXPECT_THAT(planError({dir / "mixed"}), HasSubstr("both become caf\xC3\xA9 on the disc"));
}

TEST(KilnUpload, AudioTracksAreLookedAtBeforeTheUpload) {
  TempDir dir;
  // Writes the bytes unchanged and returns the path, so that a row of the table can create its
  // file and name it in one step.
  auto write = [&](const std::string& name, const std::string& data) {
    std::ofstream(dir / name, std::ios::binary) << data;
    return dir / name;
  };
  // A Vorbis identification header: version 0, channels, rate.
  auto vorbis = [](unsigned channels, uint32_t rate) {
    // The page header is "OggS" and 24 zero bytes, so the packet starts at byte 28. The lengths
    // are given explicitly because the data contain zero bytes, at which a plain C string would
    // end.
    std::string h = std::string("OggS", 4) + std::string(24, '\0') + std::string("\x01vorbis", 7);
    h += std::string(4, '\0');
    h += static_cast<char>(channels);
    // The rate is stored with its lowest byte first: 44100 is 0xAC44 and goes out as 44 AC 00 00.
    for (int i = 0; i < 4; ++i) h += static_cast<char>((rate >> (8 * i)) & 0xFF);
    return h + std::string(16, '\0');
  };
  std::string wav = "RIFF" + std::string(4, '\0') + "WAVEfmt " + std::string(32, '\0');
  std::filesystem::create_directory(dir / "album");
  // A directory with the name of a sound file. It must be reported as a directory, so the check
  // cannot go by the ending of the name alone.
  std::filesystem::create_directory(dir / "live.wav");
  // A ten-byte ID3 header, whose last byte gives a tag of 2 bytes, then the tag "xx", then the
  // first MPEG frame at byte 12. The file does not begin with a frame and still has to be
  // accepted.
  const std::string mp3 = "ID3\x03" + std::string(5, '\0') + std::string("\x02", 1) + "xx" +
                          std::string("\xFF\xFB\x90\x64", 4) + std::string(100, '\0');
  struct Case {
    std::string path;
    std::string error;
  };
  // An empty error means that the track is accepted. The files are written while this table is
  // built, so they all exist before the first check.
  const std::vector<Case> cases = {
      {write("good.ogg", vorbis(2, 44100)), ""},
      {write("good.wav", wav), ""},
      {write("good.mp3", mp3), ""},
      {write("mono.ogg", vorbis(1, 22050)),
       dir / "mono.ogg" + std::string(" is 22050 Hz with 1 channel, and the server takes Ogg Vorbis "
                                      "tracks only as 44.1 kHz stereo: convert it to that first")},
      {write("text.ogg", "just text"),
       dir / "text.ogg" + std::string(" is not an Ogg Vorbis file (no Vorbis identification header)")},
      {write("text.wav", "just text"), dir / "text.wav" + std::string(" is not a WAV file (no RIFF/WAVE header)")},
      {write("text.mp3", "just text"), dir / "text.mp3" + std::string(" is not an MP3 file (no MPEG audio frame)")},
      {write("song.flac", "fLaC"), dir / "song.flac" + std::string(": not a WAV, MP3 or Ogg Vorbis file (by its name)")},
      // A directory, whatever its name, is named as one.
      {dir / "album", dir / "album" + std::string(" is a directory: kiln audio takes audio files (WAV, "
                                                  "MP3 or Ogg Vorbis), one track each; name them, "
                                                  "such as ") + dir / "album" + "/*.wav"},
      {dir / "live.wav", dir / "live.wav" + std::string(" is a directory: kiln audio takes audio files (WAV, "
                                                        "MP3 or Ogg Vorbis), one track each; name them, "
                                                        "such as ") + dir / "live.wav" + "/*.wav"},
  };
  for (const Case& c : cases) {
    std::string error;
    try {
      checkTrack(c.path);
    } catch (const Exception& e) {
      error = e.message.str();
    }
    EXPECT_EQ(error, c.error) << c.path;
  }
}

TEST(KilnStatusText, TablesBecomeAlignedRows) {
  const std::string html =
      "<html><body><h1>Kilnhost</h1><p>intro</p>"
      "<h2>Writers</h2><table><tr><th>No.</th><th>State</th></tr>"
      "<tr><td>1</td><td><b>writing</b> 37&nbsp;%</td></tr>"
      "<tr><td>2</td><td>idle &amp; free</td></tr></table>"
      "<h2>Queue</h2><table class=\"q\"></table></body></html>";
  // The heading in front of a table becomes its title, while the h1 and the paragraph, which
  // belong to no table, are left out. Tags inside a cell go and the entities become characters.
  // Cells are padded to the widest of their column, and a table without rows says "(none)".
  EXPECT_EQ(tablesAsText(html),
            "Writers\n"
            "  No.  State\n"
            "  1    writing 37 %\n"
            "  2    idle & free\n"
            "\n"
            "Queue\n"
            "  (none)\n"
            "\n");
}

// The kiln program against a scripted server.
class KilnProgram : public testing::Test, protected KilnRun {
 protected:
  // The lines of `out`.
  static std::vector<std::string> burntLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(KilnProgram, BurnUploadsSetsOptionsAndReportsSuccess) {
  std::filesystem::create_directories(dir / "tree");
  std::ofstream(dir / "tree/a b.txt") << "hello";
  std::string data;
  // run does not return before kiln has ended, so the script has to answer in the meantime. What
  // it stores in data is read only after join, when the script is done.
  FakeServer server([&](FakeServer& s) {
    greet(s);
    // okUntil answers the lines before putFile but not putFile itself, whose answer must wait for
    // the file's contents. Those follow the line without a newline of their own, so exactly the
    // five bytes of "hello" are read before the next line.
    std::string put = okUntil(s, "putFile");
    data = s.readBytes(5);
    s.write("OK file stored\n");
    okUntil(s, "burnSession");
    s.write("HINT cdrecord started\nHINT Track 01: 1 of 1\nHINT fixating\nOK cdrecord success\n");
    okUntil(s, "quit");
    s.write("OK\n");
  }, true);
  Result r = run({"burn", "--speed", "4", "--joliet", dir / "tree"}, server.port());
  server.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(data, "hello");
  EXPECT_THAT(server.received, testing::Contains("setProtocol 5"));
  EXPECT_THAT(server.received, testing::Contains("newSession"));
  // The line carries the encoded name and the size in bytes. The pattern ends after the size, so
  // the rest of the line is left open.
  EXPECT_THAT(server.received, testing::Contains(testing::StartsWith("putFile a%20b.txt 5 ")));
  // Options after the session is opened: opening resets them.
  auto at = [&](const std::string& line) {
    return std::find(server.received.begin(), server.received.end(), line) - server.received.begin();
  };
  EXPECT_LT(at("newSession"), at("setSpeed 4"));
  EXPECT_LT(at("setJoliet"), at("burnSession"));
  EXPECT_THAT(r.out, HasSubstr("upload: 1 file, 0.0 MB\n"));  // one file, not "1 files"
  EXPECT_THAT(r.out, HasSubstr("writing: 100%  1 of 1 MB"));
  EXPECT_THAT(r.out, HasSubstr("fixating"));
  EXPECT_THAT(r.out, HasSubstr("done: the disc is written\n"));
}

// The done line says what was done, in kiln's words, whatever tool the server names.
TEST_F(KilnProgram, TheDoneLineSaysWhatWasDone) {
  std::filesystem::create_directories(dir / "tree");
  std::ofstream(dir / "tree/a.txt") << "hello";
  const std::string tree = dir / "tree";
  const struct {
    std::vector<std::string> args;
    const char* job;  // the command the server answers with success
    const char* done;
  } cases[] = {
      {{"burn", tree}, "burnSession", "the disc is written"},
      {{"burn", "--dvd", tree}, "burnSession", "the disc is written"},
      {{"burn", "--copies", "2", tree}, "burnSession", "2 discs written"},
      {{"burn", "--verify", tree}, "burnSession", "the disc is written and verified"},
      {{"burn", "--dummy", tree}, "burnSession",
       "the write was simulated with the laser off; the disc is unchanged"},
      {{"copy"}, "burnCopy", "the copy is written"},
      {{"copy", "--copies", "3", "--verify"}, "burnCopy", "3 copies written and verified"},
      {{"blank"}, "blank", "the disc is blank"},
      {{"blank", "--dummy"}, "blank", "blanking simulated with the laser off; the disc is unchanged"},
  };
  for (const auto& c : cases) {
    // A command given without further words has one element, for which 1 % 1 is 0. The label then
    // repeats the first word instead of reading past the end.
    SCOPED_TRACE(c.args.front() + " " + c.args[1 % c.args.size()]);
    FakeServer server([&](FakeServer& s) {
      // A server that writes several copies says so in its greeting.
      s.write("INFO Kilnhost 2.5.1\nHINT maxCopies 10\nOK connected\n");
      const std::string first = s.firstLine.empty() ? s.readLine() : s.firstLine;
      if (first != "KILN") ADD_FAILURE() << "no KILN line but " << first;
      std::string line;
      while ((line = okUntil(s, c.job)).rfind("putFile", 0) == 0) {
        s.readBytes(5);
        s.write("OK file stored\n");
      }
      // Each job ends with the same tool's success line, whatever was asked for. The done line
      // therefore has to come from kiln's own arguments, and the last check makes sure that the
      // tool's name does not get through to the output.
      s.write("HINT cdrecord started\nOK cdrecord success\n");
      okUntil(s, "quit");
      s.write("OK\n");
    }, true);
    Result r = run(c.args, server.port());
    server.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(std::string("done: ") + c.done + "\n")) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("cdrecord")));
  }
}

TEST_F(KilnProgram, ErrorsAreOneClearLineAndAFailingStatus) {
  std::filesystem::create_directories(dir / "tree");
  std::ofstream(dir / "tree/a.txt") << "hello";
  struct Case {
    const char* name;
    std::function<void(FakeServer&)> script;
    std::vector<std::string> args;
    std::string message;
    // What the server's web pages answer for this case, by path. Left out, it is empty, and kiln
    // finds no configuration page to learn a limit from.
    std::map<std::string, std::string> pages = {};
  };
  // Set by scripts that must not be reached. It is atomic because the script runs alongside the
  // test.
  std::atomic<bool> scriptRan{false};
  const std::map<std::string, std::string> limit1MB = {
      {"/config.html", "<h1># 4. Cache</h1>\nmaxMBytesInSpoolDir = 1600<br>\nmaxMBytesPerSession = 1<br>\n"}};
  std::filesystem::create_directories(dir / "big");
  // 2100000 bytes are shown as 2.1 MB, above the 1 MB per session that the page allows. The
  // refusal can thus be made from the page alone, before anything is uploaded.
  std::ofstream(dir / "big/two-mb.bin") << std::string(2100000, 'b');
  std::filesystem::create_directories(dir / "empty");
  std::filesystem::create_directories(dir / "empty2");
  std::filesystem::create_directories(dir / "huge");
  std::ofstream(dir / "huge/sparse.img").close();
  std::filesystem::resize_file(dir / "huge/sparse.img", 800000000);  // sparse: nothing is read
  // The job's end after the upload of tree/a.txt: `lines` and then `final`.
  auto burnEnds = [](std::string lines) {
    // The lines are captured by value, because the script runs long after burnEnds has returned
    // and its parameter is gone.
    return [lines](FakeServer& s) {
      greet(s);
      okUntil(s, "putFile");
      s.readBytes(5);
      s.write("OK file stored\n");
      okUntil(s, "burnSession");
      s.write(lines);
      okUntil(s, "quit");
      s.write("OK\n");
    };
  };
  const std::vector<Case> cases = {
      {"lost connection",
       [](FakeServer& s) {
         greet(s);
         okUntil(s, "putFile");
         s.readBytes(5);
         s.write("OK file stored\n");
         okUntil(s, "burnSession");
         s.write("HINT cdrecord started\n");  // and then the server goes away
       },
       {"burn", dir / "tree"},
       "kiln: the connection to 127.0.0.1:PORT was lost\n"},
      {"full spool",
       [](FakeServer& s) {
         greet(s);
         okUntil(s, "putFile");
         s.readBytes(5);
         // The refusal comes in place of "OK file stored", so kiln knows which file was the one
         // too many and names a.txt in the message.
         s.write("ERR session to big\n");
         okUntil(s, "quit");
       },
       {"burn", dir / "tree"},
       "kiln: the session is larger than the server takes for one session: a.txt no longer "
       "fitted; burn the files in parts\n"},
      {"full session with the limit on the configuration page",
       [](FakeServer& s) {
         greet(s);
         okUntil(s, "putFile");
         s.readBytes(5);
         // The same exchange as in the case before, but with a page that states the limit. The
         // message differs just by the "at most 1.0 MB" learned from it.
         s.write("ERR session to big\n");
         okUntil(s, "quit");
       },
       {"burn", dir / "tree"},
       "kiln: the session is larger than the server takes for one session (at most 1.0 MB): a.txt "
       "no longer fitted; burn the files in parts\n",
       limit1MB},
      {"session over the limit before the upload",
       [&scriptRan](FakeServer&) { scriptRan = true; },
       {"burn", dir / "big"},
       "kiln: the session holds 2.1 MB, and the server takes at most 1.0 MB for one session: burn "
       "the files in parts\n",
       limit1MB},
      {"session larger than a CD",
       [&scriptRan](FakeServer&) { scriptRan = true; },
       {"burn", dir / "huge"},
       "kiln: the session needs about 801.1 MB on the disc, more than a CD holds (737.0 MB): "
       "burn it onto a DVD with --dvd, or in parts\n"},
      {"disc holds data",
       burnEnds("HINT msinfo 0 0\nERR medium is not empty\n"),
       {"burn", dir / "tree"},
       "kiln: the disc in the writer already holds data: kiln burn --append adds this session "
       "to it; or put a blank disc in, or erase a rewritable one with --blank\n"},
      {"no room on the disc",
       burnEnds("HINT capacity 359849 359849 1000\nERR may not fit\n"),
       {"burn", dir / "tree"},
       "kiln: the session (1.1 MB) does not fit on the disc in the writer (it has room for 1.0 "
       "MB): put a blank or larger disc in, or burn fewer files\n"},
      {"tool failure with its own line",
       burnEnds("CDRECORD Track 01:    1 of    1 MB written\n"
                "CDRECORD cdrecord: Input/output error. write_g1: scsi sendcmd: no error\n"
                "CDRECORD scsidev: '0,0,0'\nCDRECORD Writing  time:    1.234s\n"
                "ERR unknown cdrecord error\n"),
       {"burn", dir / "tree"},
       "kiln: unknown cdrecord error: cdrecord: Input/output error. write_g1: scsi sendcmd: no "
       "error\n"},
      {"copy without a master",
       [](FakeServer& s) {
         greet(s);
         okUntil(s, "burnCopy");
         // The final error says nothing of the cause. The tool's own line with "No medium found"
         // before it does, and from it comes the advice about the reader, with the line itself
         // added in brackets.
         s.write("HINT cdrecord started\n"
                 "CDRECORD cdrecord-dummy: No medium found. Cannot open '/dev/scd1'.\n"
                 "ERR unknown cdrecord error\n");
         okUntil(s, "quit");
       },
       {"copy"},
       "kiln: no disc in the reader: put the CD to copy into the server's reader and try again "
       "(cdrecord-dummy: No medium found. Cannot open '/dev/scd1'.)\n"},
      {"copies from a server whose greeting names no maximum of copies (it writes one)",
       [](FakeServer& s) { greet(s); },
       {"copy", "--copies", "2"},
       "kiln: --copies 2: this server writes one copy at a time\n"},
      {"refused login",
       [](FakeServer& s) {
         greet(s);
         okUntil(s, "login");
         s.write("ERR Wrong password.\n");
       },
       {"sessions"},
       "kiln: login as bob refused: Wrong password.\n"},
      {"empty folder",
       [&scriptRan](FakeServer&) { scriptRan = true; },
       {"burn", dir / "empty"},
       "kiln: nothing to burn: " + (dir / "empty") + " is empty\n"},
      {"empty folders",
       [&scriptRan](FakeServer&) { scriptRan = true; },
       {"burn", dir / "empty", dir / "empty2"},
       "kiln: nothing to burn: " + (dir / "empty") + " and " + (dir / "empty2") + " are empty\n"},
      {"missing file",
       [](FakeServer&) {},
       {"burn", dir / "nothing-here"},
       "kiln: cannot read " + (dir / "nothing-here") + ": No such file or directory\n"},
      {"refused greeting",
       [](FakeServer& s) { s.write("ERR too many users at the same time\n"); },
       {"blank"},
       "kiln: the server refused the connection: too many users at the same time\n"},
  };
  for (const Case& c : cases) {
    extraEnv.clear();
    // Only this case logs in, and it is picked out by its name, so the two have to be changed
    // together. The clearing above keeps its account away from the cases that follow.
    if (std::string(c.name) == "refused login") {
      extraEnv["KILN_USER"] = "bob";
      extraEnv["KILN_PASSWORD"] = "guess";
    }
    scriptRan = false;
    Result r;
    std::string expected = c.message;
    {
      // The port is known only once the server exists, so the message carries the word PORT until
      // then. The block ends the server before the results are checked, so scriptRan has its final
      // value by then.
      FakeServer server(c.script, true, c.pages);
      r = run(c.args, server.port());
      const size_t port = expected.find("PORT");
      if (port != std::string::npos) expected.replace(port, 4, std::to_string(server.port()));
    }
    // A failure that kiln reports itself ends with 1. A program that could not be started would
    // give 127 and a killed one 128 plus its signal, so neither passes for a clear error.
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, expected) << c.name;
    // A session the server cannot take, or the medium cannot hold, never reaches it.
    if (c.message.find("the session holds") != std::string::npos ||
        c.message.find("more than a CD holds") != std::string::npos ||
        c.message.find("nothing to burn") != std::string::npos) {
      EXPECT_FALSE(scriptRan) << c.name;
    }
  }

  // Nobody listens on a port just given up.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which asks the system to choose a free one. getsockname reads back which one
  // it was, and closing the socket leaves that port without a listener.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  Result refused = run({"blank"}, port);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "kiln: connection to 127.0.0.1:" + std::to_string(port) +
                             " refused: is the server running?\n");
}

TEST_F(KilnProgram, AFileAndADirectoryOfOneNameAreRefusedBeforeTheServerHearsOfThem) {
  std::filesystem::create_directories(dir / "one");
  std::ofstream(dir / "one/x") << "file";
  std::filesystem::create_directories(dir / "two/x");
  std::ofstream(dir / "two/x/inner.txt") << "below";
  extraEnv["KILN_TIMEOUT"] = "1";  // a kiln that goes on to the server does not wait long there
  // Either comes first: the file, or the directory.
  for (const auto& [first, second] : {std::pair{"one", "two"}, std::pair{"two", "one"}}) {
    std::atomic<bool> heard{false};
    Result r;
    {
      FakeServer server([&heard](FakeServer&) { heard = true; });
      r = run({"burn", dir / first, dir / second}, server.port());
    }
    EXPECT_EQ(r.status, 1) << first;
    EXPECT_EQ(r.err, "kiln: " + (dir / (std::string(first) + "/x")) + " and " +
                         (dir / (std::string(second) + "/x")) + " both become x on the disc\n");
    // The clash is visible in the files alone, so it has to be found before kiln talks to the
    // server; otherwise part of the session could be sent for nothing.
    EXPECT_FALSE(heard) << first;
  }
}

// The options of a kept session are an extra: a server that cannot record them still keeps
// the session and writes the disc, and kiln says what the next --session will use.
TEST_F(KilnProgram, AKeptBurnGoesOnWhenTheServerRecordsNoOptions) {
  std::filesystem::create_directories(dir / "tree");
  std::ofstream(dir / "tree/a.txt") << "a";
  FakeServer server(
      [](FakeServer& s) {
        greet(s);
        okUntil(s, "putFile");
        s.readBytes(1);
        s.write("OK file stored\n");
        okUntil(s, "saveProject");
        // Only the saving of the options fails. The script then goes on as for a normal burn, and
        // lists the session as trip when kiln asks which sessions there are.
        s.write("ERR Cannot open /home/Kilnhost/alice/trip\n");
        okUntil(s, "burnSession");
        s.write("OK cdrecord success\n");
        okUntil(s, "listSessions");
        s.write("HINT trip\nOK\n");
        okUntil(s, "quit");
        s.write("OK\n");
      },
      true);
  extraEnv["KILN_USER"] = "alice";
  extraEnv["KILN_PASSWORD"] = "secret";
  Result r = run({"burn", "--keep", "trip", "--verify", dir / "tree"}, server.port());
  server.join();
  EXPECT_EQ(r.status, 0) << r.err;
  // The failure is reported on the error output while the status stays 0, as the disc was written.
  // The message passes on the server's own reason in brackets.
  EXPECT_EQ(r.err,
            "kiln: the server does not record the options of trip (Cannot open "
            "/home/Kilnhost/alice/trip): kiln burn --session trip writes it with the "
            "options given then\n");
  EXPECT_THAT(r.out, HasSubstr("the session is kept on the server as trip: kiln burn --session "
                               "trip writes it again\n"));
  EXPECT_THAT(server.received, testing::Contains("newSession trip"));
  // After the refused saveProject no option may be sent for recording, as there is no file open
  // that could take it.
  EXPECT_THAT(server.received, testing::Not(testing::Contains(testing::StartsWith("add "))));
}

TEST_F(KilnProgram, ReportsWhatASuccessLeavesAndWhatIsNotThere) {
  // No sessions: said so.
  FakeServer none([](FakeServer& s) {
    greet(s);
    okUntil(s, "listSessions");
    s.write("OK\n");
    okUntil(s, "quit");
    s.write("OK\n");
  }, true);
  Result sessions = run({"sessions"}, none.port());
  EXPECT_EQ(sessions.status, 0) << sessions.err;
  EXPECT_EQ(sessions.out, "no sessions\n");

  // Sessions: each with what it holds, as the server counts it, its size and its date in
  // local time, and what a bare number is. The lines after files and tracks are the
  // server's own: one that does not send them leaves the cells empty ("old"), and a line
  // kiln does not know is passed over ("music").
  const std::map<std::string, std::string> kept = {
      {"0028", "HINT files 3\nHINT tracks 1\nHINT size 2048000\nHINT date 2027-01-04T23:30:00Z\n"},
      {"holiday", "HINT files 1\nHINT tracks 1\nHINT size 5120\nHINT date 2026-12-24T08:05:09Z\n"},
      {"music",
       "HINT files 0\nHINT tracks 2\nHINT size 31457280\nHINT colour blue\n"
       "HINT date 2026-06-01T00:00:00Z\n"},
      {"new", "HINT files 0\nHINT tracks 0\nHINT size 0\nHINT date 2027-01-01T12:00:00Z\n"},
      {"old", "HINT files 2\nHINT tracks 1\n"}};
  FakeServer three([&](FakeServer& s) {
    greet(s);
    okUntil(s, "listSessions");
    s.write("HINT 0028\nHINT holiday\nHINT music\nHINT new\nHINT old\nOK\n");
    // The script answers the questions in whatever order they come. "getSessionInfo " is 15
    // characters long, so the rest of the line is the session's name. The loop ends when the
    // client has gone: okUntil has answered its quit by then and returns "<eof>", which does not
    // match.
    for (std::string line; (line = okUntil(s, "getSessionInfo")).rfind("getSessionInfo ", 0) == 0;) {
      s.write(kept.at(line.substr(15)) + "OK\n");
    }
    s.write("OK\n");
  }, true);
  // Fixes the time zone so that the dates can be compared as text. Midnight UTC in June becomes
  // 02:00, while 23:30 on the 4th of January becomes 00:30 on the 5th, so summer time and the
  // change of day are both covered. It is erased again before the next run.
  extraEnv["TZ"] = "Europe/Berlin";
  Result listed = run({"sessions"}, three.port());
  extraEnv.erase("TZ");
  three.join();
  EXPECT_EQ(listed.status, 0) << listed.err;
  // Sizes count in thousands: 2048000 bytes are 2.0 MB, and 5120 are rounded up to 6 KB. A session
  // with files shows their number and not its single track, one with two tracks and no files shows
  // the tracks, and one with neither says "nothing yet" and has an empty size instead of 0.
  EXPECT_EQ(listed.out, "Sessions on 127.0.0.1:" + std::to_string(three.port()) +
                            "\n"
                            "  session  holds           size     changed\n"
                            "  0028     3 files         2.0 MB   2027-01-05 00:30\n"
                            "  holiday  1 file          6 KB     2026-12-24 09:05\n"
                            "  music    2 audio tracks  31.5 MB  2026-06-01 02:00\n"
                            "  new      nothing yet              2027-01-01 13:00\n"
                            "  old      2 files\n"
                            "\n"
                            "(a session opened without a name is named by the number of its "
                            "connection)\n");

  // A second session: kiln says where it went and that the disc stays open; the DVD bar
  // ends at 100% though growisofs's last figure is lower.
  std::filesystem::create_directories(dir / "tree");
  std::ofstream(dir / "tree/b.txt") << "hello";
  FakeServer append([&](FakeServer& s) {
    greet(s);
    okUntil(s, "putFile");
    s.readBytes(5);
    s.write("OK file stored\n");
    okUntil(s, "burnSession");
    // The second figure of msinfo is not 0, which tells kiln that the disc held a session before;
    // the line about earlier sessions depends on it. The last percentage is 80, and the success
    // that follows has to bring the display to 100%.
    s.write("HINT msinfo 0 22560\nHINT cdrecord started\nHINT percentDone 80.000000\n"
            "OK cdrecord success\n");
    okUntil(s, "quit");
    s.write("OK\n");
  }, true);
  Result r = run({"burn", "--append", dir / "tree"}, append.port());
  append.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(append.received, testing::Not(testing::Contains("setWarnIfNotEmpty")));
  EXPECT_THAT(append.received, testing::IsSupersetOf({"setRockRidge", "setJoliet"}));
  EXPECT_THAT(burntLines(r.out),
              testing::IsSupersetOf({"adding a session to the disc in the writer", "writing:  80%",
                                     "writing: 100%", "done: the disc is written",
                                     "the session was added after the disc's earlier sessions",
                                     "the disc stays open: kiln burn --append adds a further session"}));
}

TEST_F(KilnProgram, NamesTheServerWouldChangeAreNamedFirst) {
  std::filesystem::create_directories(dir / "tree");
  std::ofstream(dir / "tree/caf\xC3\xA9.txt") << "x";
  std::ofstream(dir / "tree/plain.txt") << "y";
  // The page says that the server does not write UTF-8, which is what makes kiln look through the
  // names for letters that would change.
  const std::map<std::string, std::string> latin1 = {{"/config.html", "useUTF8 = false<br>\n"}};
  FakeServer server([&](FakeServer& s) {
    greet(s);
    // Two files are uploaded, each with a single byte, so each turn reads one byte before it
    // answers.
    for (int i = 0; i < 2; ++i) {
      okUntil(s, "putFile");
      s.readBytes(1);
      s.write("OK file stored\n");
    }
    okUntil(s, "burnSession");
    s.write("OK cdrecord success\n");
    okUntil(s, "quit");
    s.write("OK\n");
  }, true, latin1);
  Result r = run({"burn", "--iso9660-only", dir / "tree"}, server.port());
  server.join();
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the accented name is listed. The name plain.txt is the same in both encodings and must
  // not be mentioned. The burn goes on all the same, with status 0.
  EXPECT_EQ(r.err, "kiln: the server does not write names as UTF-8 (its useUTF8 is false): accented "
                   "and other non-ASCII letters will change on the disc in caf\xC3\xA9.txt\n");
  EXPECT_THAT(server.pagesAsked(), ElementsAre("/config.html"));
  // A plain disc asks for neither kind of names, and still for a disc with nothing on it.
  EXPECT_THAT(server.received, testing::Not(testing::Contains("setRockRidge")));
  EXPECT_THAT(server.received, testing::Not(testing::Contains("setJoliet")));
  EXPECT_THAT(server.received, testing::Contains("setWarnIfNotEmpty"));
}

TEST_F(KilnProgram, CtrlCWhileQueuedCancelsThroughTheProtocol) {
  // Tells the test that kiln's job stands in the queue. It is set by the server's script and read
  // by the function that run calls with the pid, hence atomic.
  std::atomic<bool> queued{false};
  std::string cancelLine;
  FakeServer server([&](FakeServer& s) {
    greet(s);
    okUntil(s, "blank");
    s.write("HINT rank 1\n");
    queued = true;
    cancelLine = s.readLine();  // any line from the client ends the wait
    // Two lines are open at this moment, and each gets its answer: the error ends the blank
    // command, and the OK belongs to the line that interrupted the wait.
    s.write("ERR waiting for writer cancelled\nOK\n");
    okUntil(s, "quit");
    s.write("OK\n");
  }, true);
  Result r = run({"blank", "fast"}, server.port(), [&](pid_t pid) {
    // Waits at most five seconds, 500 times 10 ms, for the rank line to be sent, and then 100 ms
    // more so that kiln can read it. A signal sent earlier would meet kiln while it is still
    // connecting, which is not the case to be tested. The limit keeps a kiln that never gets that
    // far from blocking the test here.
    for (int i = 0; i < 500 && !queued; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid, SIGINT);
  });
  server.join();
  EXPECT_EQ(cancelLine, "noop");
  // 130 is 128 plus 2, the number of SIGINT. run would give the same number for a kiln that the
  // signal had simply ended, so the message checked next and the noop line above are what show a
  // cancel through the protocol.
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, "kiln: cancelled\n");
  EXPECT_THAT(r.out, HasSubstr("waiting: rank 1 in the queue for a drive"));
}

}  // namespace
