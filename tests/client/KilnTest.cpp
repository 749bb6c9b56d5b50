// The kiln client: its command line, credentials, progress display, and the program itself
// against a scripted server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "FakeServer.h"
#include "KilnRun.h"
#include "client/Credentials.h"
#include "client/Invocation.h"
#include "client/JobEvent.h"
#include "client/Progress.h"
#include "client/StatusText.h"
#include "client/Upload.h"
#include "core/Exception.h"
#include "support/TempDir.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// An environment for the seams that take one.
struct Env {
  std::map<std::string, std::string> vars;
  EnvLookup lookup() const {
    return [this](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  }
};

Invocation parse(std::vector<const char*> words, const Env& env = {}) {
  words.insert(words.begin(), "kiln");
  return parseInvocation(static_cast<int>(words.size()), words.data(), env.lookup());
}

std::string parseError(std::vector<const char*> words) {
  try {
    parse(std::move(words));
  } catch (const Exception& e) {
    return e.message.str();
  }
  return "<accepted>";
}

TEST(KilnInvocation, FlagsBecomeOptionCommandsInOrder) {
  Invocation inv = parse({"burn", "--dvd", "--verify", "--copies", "3", "--volid", "My Disc",
                          "--joliet", "--rock-ridge", "--close", "--speed=8", "--dummy", "a", "b"});
  EXPECT_EQ(inv.command, "burn");
  EXPECT_THAT(inv.args, ElementsAre("a", "b"));
  EXPECT_THAT(inv.options,
              ElementsAre("setMedium DVD+RW", "setVerify", "setCopies 3", "setVolumeID My%20Disc",
                          "setJoliet", "setRockRidge", "setCloseCD", "setSpeed 8", "setLaserOff"));
  EXPECT_EQ(inv.host, "127.0.0.1");
  EXPECT_EQ(inv.port, 12411);
}

TEST(KilnInvocation, ServerFromFlagBeforeEnvironmentBeforeDefault) {
  Env env;
  env.vars["KILN_SERVER"] = "burner.example.org:12500";
  Invocation fromEnv = parse({"status"}, env);
  EXPECT_EQ(fromEnv.host, "burner.example.org");
  EXPECT_EQ(fromEnv.port, 12500);
  Invocation fromFlag = parse({"--server", "[::1]:12600", "status"}, env);
  EXPECT_EQ(fromFlag.host, "::1");
  EXPECT_EQ(fromFlag.port, 12600);
  Invocation hostOnly = parse({"--server=other", "blank", "all"});
  EXPECT_EQ(hostOnly.host, "other");
  EXPECT_EQ(hostOnly.port, 12411);
  EXPECT_THAT(hostOnly.args, ElementsAre("all"));
}

TEST(KilnInvocation, RefusesWhatItCannotDo) {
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
      {{"sessions", "extra"}, "sessions takes no arguments"},
      {{"--server", "host:99999", "status"}, "invalid port in host:99999"},
      {{"--joliet=yes", "burn", "a"}, "--joliet takes no value"},
  };
  for (const auto& [words, message] : cases) {
    EXPECT_EQ(parseError(words), message) << (words.empty() ? "" : words[0]);
  }
}

class KilnCredentials : public testing::Test {
 protected:
  void SetUp() override {
    env.vars["HOME"] = dir.path();
    path = dir.path() + "/.config/kiln/credentials";
    std::filesystem::create_directories(dir.path() + "/.config/kiln");
  }
  void writeFile(const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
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
  env.vars["KILN_USER"] = "bob";
  env.vars["KILN_PASSWORD"] = "secret";
  Credentials c = loadCredentials(env.lookup());
  EXPECT_EQ(c.user, "bob");
  EXPECT_EQ(c.password, "secret");
  env.vars.erase("KILN_PASSWORD");
  EXPECT_EQ(loadError(), "KILN_USER is set but KILN_PASSWORD is not");
}

TEST_F(KilnCredentials, FileIsReadOnlyWhenPrivate) {
  EXPECT_FALSE(loadCredentials(env.lookup()).present());  // none: anonymous
  writeFile("# my burner\nuser=alice\npassword=pa=ss word\n", 0600);
  Credentials c = loadCredentials(env.lookup());
  EXPECT_EQ(c.user, "alice");
  EXPECT_EQ(c.password, "pa=ss word");
  EXPECT_EQ(c.source, path);
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(loadError(), path + " may be read by others (mode 0644); run: chmod 600 " + path);
  writeFile("user=alice\n", 0600);
  EXPECT_EQ(loadError(), path + " needs a line user=NAME and a line password=SECRET");
  writeFile("name=alice\n", 0600);
  EXPECT_EQ(loadError(), path + " line 1: expected user=NAME or password=SECRET");
}

TEST_F(KilnCredentials, OnlyAPrivateRegularFileOfSensibleSizeIsRead) {
  for (mode_t mode : {0600, 0640, 0660, 0644, 0604, 0620, 0602}) {
    writeFile("user=alice\npassword=secret\n", mode);
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(loadError(), mode == 0600 ? std::string("<loaded>")
                                        : path + " may be read by others (mode " + octal +
                                              "); run: chmod 600 " + path)
        << octal;
  }
  writeFile("# " + std::string(70000, 'x') + "\nuser=alice\npassword=secret\n", 0600);
  EXPECT_EQ(loadError(), path + " is larger than 65536 bytes");
  std::filesystem::remove(path);
  std::ofstream(dir / "elsewhere") << "user=alice\npassword=secret\n";
  ::chmod((dir / "elsewhere").c_str(), 0600);
  std::filesystem::create_symlink(dir / "elsewhere", path);
  EXPECT_EQ(loadError(), "cannot read " + path + ": Too many levels of symbolic links");
}

TEST_F(KilnCredentials, XdgConfigHomeAndStoredPasswordStayPrivate) {
  env.vars["XDG_CONFIG_HOME"] = dir.path() + "/xdg";
  EXPECT_EQ(credentialsPath(env.lookup()), dir.path() + "/xdg/kiln/credentials");
  env.vars.erase("XDG_CONFIG_HOME");
  writeFile("user=alice\npassword=old\n", 0600);
  storePassword(path, loadCredentials(env.lookup()), "new");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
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

// The plain form of the display, written to a memory stream.
class PlainProgress {
 public:
  PlainProgress() : out_(::open_memstream(&buffer_, &size_)), progress_(style(), out_, [this] { return now; }) {}
  ~PlainProgress() {
    std::fclose(out_);
    std::free(buffer_);
  }
  virtual Progress::Style style() const { return Progress::Style::Lines; }
  Progress& progress() { return progress_; }
  std::vector<std::string> lines() {
    std::fflush(out_);
    std::vector<std::string> result;
    std::string text(buffer_, size_);
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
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
  double now = 100;

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* out_;
  Progress progress_;
};

TEST(KilnProgress, PlainLinesOfABurnInOrder) {
  PlainProgress p;
  p.progress().uploadStarted(4000000, 2);
  p.now = 102;
  p.progress().uploaded(2000000);
  p.progress().uploaded(2100000);  // same tenth: no line
  p.now = 104;
  p.progress().uploaded(4000000);
  p.progress().jobStarted(Progress::Phase::Writing);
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

TEST(KilnProgress, BlankPercentBelongsToBlankingAndBarsRedrawInPlace) {
  struct Bars : PlainProgress {
    Progress::Style style() const override { return Progress::Style::Bars; }
  };
  PlainProgress plain;
  plain.progress().jobStarted(Progress::Phase::Blanking);
  plain.progress().serverLine("HINT writer reserved");
  plain.progress().serverLine("HINT cdrecord started");
  plain.progress().serverLine("HINT percentDone 30.000000");
  EXPECT_THAT(plain.lines(), ElementsAre("waiting: writer reserved, insert a disc", "blanking",
                                         "blanking:  30%"));
  // A burn that blanks the table of contents first: its first cdrecord blanks.
  PlainProgress burn;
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
    Progress bars(Progress::Style::Bars, out, [&now] { return now; });
    bars.jobStarted(Progress::Phase::Blanking);
    bars.serverLine("HINT percentDone 50.000000");
    now = 1;
    bars.serverLine("HINT percentDone 100.000000");
  }
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  EXPECT_THAT(text, HasSubstr("\r\033[Kblanking  [###############...............]  50%"));
  EXPECT_THAT(text, HasSubstr("[##############################] 100%"));
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);  // one phase: one line
}

TEST(KilnUpload, NamesGoOutAsTheServerDecodesThem) {
  EXPECT_EQ(encodeName("plain-name_1.txt"), "plain-name_1.txt");
  EXPECT_EQ(encodeName("a b%c"), "a%20b%25c");
  EXPECT_EQ(encodeName("caf\xC3\xA9"), "caf%u00E9");
  EXPECT_EQ(encodeName("\xE2\x82\xAC"), "%u20AC");
  EXPECT_EQ(encodeName("bad\xFF"), "bad%FF");
  EXPECT_EQ(encodeName("\xC3"), "%C3");  // cut sequence
}

TEST(KilnUpload, PlanPutsDirectoryContentsAtTheTop) {
  TempDir dir;
  std::filesystem::create_directories(dir / "one/sub");
  std::filesystem::create_directories(dir / "two/sub");
  std::ofstream(dir / "one/a.txt") << "a";
  std::ofstream(dir / "one/sub/b.txt") << "bb";
  std::ofstream(dir / "two/sub/c.txt") << "ccc";
  std::ofstream(dir / "single.txt") << "dddd";
  ::symlink("sub", (dir / "one/dirlink").c_str());
  ::mkfifo((dir / "two/fifo").c_str(), 0600);
  std::vector<std::string> warnings;
  auto items = planUpload({dir / "one", dir / "two", dir / "single.txt"},
                          [&](const std::string& w) { warnings.push_back(w); });
  std::vector<std::string> names;
  for (const UploadItem& item : items) {
    names.push_back(item.name + (item.directory ? "/" : ":" + std::to_string(item.size)));
  }
  EXPECT_THAT(names, ElementsAre("a.txt:1", "sub/", "sub/b.txt:2", "sub/c.txt:3", "single.txt:4"));
  EXPECT_EQ(warnings.size(), 2u);

  std::ofstream(dir / "two/a.txt") << "clash";
  EXPECT_THROW(planUpload({dir / "one", dir / "two"}, [](const std::string&) {}), Exception);
  EXPECT_THROW(planUpload({dir / "missing"}, [](const std::string&) {}), Exception);
}

TEST(KilnStatusText, TablesBecomeAlignedRows) {
  const std::string html =
      "<html><body><h1>Kilnhost</h1><p>intro</p>"
      "<h2>Writers</h2><table><tr><th>No.</th><th>State</th></tr>"
      "<tr><td>1</td><td><b>writing</b> 37&nbsp;%</td></tr>"
      "<tr><td>2</td><td>idle &amp; free</td></tr></table>"
      "<h2>Queue</h2><table class=\"q\"></table></body></html>";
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
class KilnProgram : public testing::Test, protected KilnRun {};

TEST_F(KilnProgram, BurnUploadsSetsOptionsAndReportsSuccess) {
  std::filesystem::create_directories(dir / "tree");
  std::ofstream(dir / "tree/a b.txt") << "hello";
  std::string data;
  FakeServer server([&](FakeServer& s) {
    greet(s);
    std::string put = okUntil(s, "putFile");
    data = s.readBytes(5);
    s.write("OK file stored\n");
    okUntil(s, "burnSession");
    s.write("HINT cdrecord started\nHINT Track 01: 1 of 1\nHINT fixating\nOK cdrecord success\n");
    okUntil(s, "quit");
    s.write("OK\n");
  });
  Result r = run({"burn", "--speed", "4", "--joliet", dir / "tree"}, server.port());
  server.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(data, "hello");
  EXPECT_THAT(server.received, testing::Contains("setProtocol 4"));
  EXPECT_THAT(server.received, testing::Contains("newSession"));
  EXPECT_THAT(server.received, testing::Contains(testing::StartsWith("putFile a%20b.txt 5 ")));
  // Options after the session is opened: opening resets them.
  auto at = [&](const std::string& line) {
    return std::find(server.received.begin(), server.received.end(), line) - server.received.begin();
  };
  EXPECT_LT(at("newSession"), at("setSpeed 4"));
  EXPECT_LT(at("setJoliet"), at("burnSession"));
  EXPECT_THAT(r.out, HasSubstr("writing: 100%  1 of 1 MB"));
  EXPECT_THAT(r.out, HasSubstr("fixating"));
  EXPECT_THAT(r.out, HasSubstr("done: cdrecord success"));
}

TEST_F(KilnProgram, ErrorsAreOneClearLineAndAFailingStatus) {
  std::filesystem::create_directories(dir / "tree");
  std::ofstream(dir / "tree/a.txt") << "hello";
  struct Case {
    const char* name;
    std::function<void(FakeServer&)> script;
    std::vector<std::string> args;
    std::string message;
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
         s.write("ERR session to big\n");
         okUntil(s, "quit");
       },
       {"burn", dir / "tree"},
       "kiln: a.txt: session to big\n"},
      {"refused login",
       [](FakeServer& s) {
         greet(s);
         okUntil(s, "login");
         s.write("ERR Wrong password.\n");
       },
       {"sessions"},
       "kiln: login as bob refused: Wrong password.\n"},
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
    if (std::string(c.name) == "refused login") {
      extraEnv["KILN_USER"] = "bob";
      extraEnv["KILN_PASSWORD"] = "guess";
    }
    FakeServer server(c.script);
    Result r = run(c.args, server.port());
    std::string expected = c.message;
    const size_t port = expected.find("PORT");
    if (port != std::string::npos) expected.replace(port, 4, std::to_string(server.port()));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, expected) << c.name;
  }
}

TEST_F(KilnProgram, CtrlCWhileQueuedCancelsThroughTheProtocol) {
  std::atomic<bool> queued{false};
  std::string cancelLine;
  FakeServer server([&](FakeServer& s) {
    greet(s);
    okUntil(s, "blank");
    s.write("HINT rank 1\n");
    queued = true;
    cancelLine = s.readLine();  // any line from the client ends the wait
    s.write("ERR waiting for writer cancelled\nOK\n");
    okUntil(s, "quit");
    s.write("OK\n");
  });
  Result r = run({"blank", "fast"}, server.port(), [&](pid_t pid) {
    for (int i = 0; i < 500 && !queued; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(pid, SIGINT);
  });
  server.join();
  EXPECT_EQ(cancelLine, "noop");
  EXPECT_EQ(r.status, 130);
  EXPECT_EQ(r.err, "kiln: cancelled\n");
  EXPECT_THAT(r.out, HasSubstr("waiting: rank 1 in the queue for a drive"));
}

}  // namespace
