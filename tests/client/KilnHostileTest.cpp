// The kiln program against servers that do not play fair: texts with terminal controls,
// lines and pages without end, silence; and against a credentials file that is no file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "FakeServer.h"
#include "KilnRun.h"
#include "client/Visible.h"

namespace {

using testing::HasSubstr;
using testing::Not;

TEST(KilnVisible, ControlsAndBrokenUtf8BecomeEscapesTextStays) {
  // Some literals are split because a C++ hex escape takes in every hex digit that follows: "\x9b"
  // joined to "2J" would read as \x9b2. The explicit length 10 keeps the string with the NUL from
  // ending after its first letter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text, 100% ~ {ok}", "plain text, 100% ~ {ok}"},
      {"J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x94\xA5 \xC2\xA0",
       "J\xC3\xBCrgen \xE2\x82\xAC \xF0\x9F\x94\xA5 \xC2\xA0"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {std::string("a\0b\tc\nd\re\x7f", 10), "a\\x00b\\x09c\\x0ad\\x0de\\x7f"},
      {"\xC2\x9B"
       "2J \xC2\x80 \xC2\x9F",
       "\\xc2\\x9b2J \\xc2\\x80 \\xc2\\x9f"},  // C1 as UTF-8
      {"\x9b"
       "2J \xff \xC3",
       "\\x9b2J \\xff \\xc3"},                                  // stray bytes
      {"\xC0\xAF \xE0\x80\xAF", "\\xc0\\xaf \\xe0\\x80\\xaf"},  // overlong
      {"\xED\xA0\x80 \xF4\x90\x80\x80",
       "\\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80"},  // surrogate, too large
      {"\xE2\x82", "\\xe2\\x82"},                // cut short
      // The bidirectional controls reorder the rest of a line: its overrides, embeddings,
      // isolates and marks.
      {"\xE2\x80\xAE"
       "gnp.exe \xE2\x80\xAA \xE2\x80\xAB \xE2\x80\xAC \xE2\x80\xAD",
       "\\xe2\\x80\\xaegnp.exe \\xe2\\x80\\xaa \\xe2\\x80\\xab \\xe2\\x80\\xac \\xe2\\x80\\xad"},
      {"\xE2\x81\xA6 \xE2\x81\xA7 \xE2\x81\xA8 \xE2\x81\xA9",
       "\\xe2\\x81\\xa6 \\xe2\\x81\\xa7 \\xe2\\x81\\xa8 \\xe2\\x81\\xa9"},
      {"\xE2\x80\x8E \xE2\x80\x8F \xD8\x9C", "\\xe2\\x80\\x8e \\xe2\\x80\\x8f \\xd8\\x9c"},
      // Their neighbours are text.
      {"\xE2\x80\x8D \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA \xD8\x9B",
       "\xE2\x80\x8D \xE2\x80\xAF \xE2\x81\xA5 \xE2\x81\xAA \xD8\x9B"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(visible(text), shown) << shown;
}

// The fixture adds scripted servers to KilnRun, whose run(), extraEnv and limits the test bodies
// reach because they are derived classes.
class KilnHostile : public testing::Test, protected KilnRun {
 protected:
  // Plays a web server: reads the request up to its blank line, then runs `answer`.
  static std::function<void(FakeServer&)> web(std::function<void(FakeServer&)> answer) {
    return [answer](FakeServer& s) {
      // A lone carriage return or an empty line ends the request headers. "<eof>" has to end the
      // loop too, or a client that hangs up early would leave it spinning.
      for (std::string line = s.readLine(); line != "\r" && line != "" && line != "<eof>";
           line = s.readLine()) {
      }
      // Nothing is answered before the headers are read: closing a TCP socket with unread input
      // can reset the connection and lose the reply.
      answer(s);
    };
  }
  // Sends `piece` again and again until the client goes away.
  static void endless(FakeServer& s, const std::string& piece) {
    while (s.write(piece)) {
    }
  }
};

TEST_F(KilnHostile, ServerAndUserTextsReachTheTerminalWithTheirControlsVisible) {
  struct Case {
    const char* name;
    std::function<void(FakeServer&)> script;
    std::vector<std::string> args;
    std::string visible;  // what the output holds in place of the controls
    std::map<std::string, std::string> pages = {};  // served by path when not empty
  };
  const std::string page =
      "<h2>Writers</h2><table><tr><td>1</td><td>reserved by J\xC3\xBCrgen\x1b]0;owned\x07"
      "\x1b[2J</td></tr></table>";
  // Raw controls are no JSON; escaped ones decode to controls that kiln must show visibly.
  const std::string json =
      "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
      "{\"schema\":\"kilnhost-status\",\"version\":1,\"writers\":[{\"number\":0,"
      "\"state\":\"reserved\\u001b[2J\",\"owner\":\"J\xC3\xBCrgen\\u001b]0;owned\\u0007\\u009b\"}],"
      "\"readers\":[],\"queues\":{\"writers\":0,\"readers\":0}}";
  // An owner whose overrides would show the line backwards from there on.
  const std::string bidi =
      "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
      "{\"schema\":\"kilnhost-status\",\"version\":1,\"writers\":[{\"number\":0,"
      "\"state\":\"reserved\",\"owner\":\"\\u202emid\xE2\x81\xA7\\u200f\"}],"
      "\"readers\":[],\"queues\":{\"writers\":0,\"readers\":0}}";
  const std::vector<Case> cases = {
      {"greeting",
       [](FakeServer& s) { s.write("ERR too many\x1b]0;owned\x07 users\n"); },
       {"blank"},
       "kiln: the server refused the connection: too many\\x1b]0;owned\\x07 users\n"},
      {"refused command",
       [](FakeServer& s) {
         // okUntil() answers the commands before the named one and leaves that one to the script,
         // which writes its reply itself.
         greet(s);
         okUntil(s, "blank");
         // The carriage return sits inside the line, so it must come out as \x0d and not be taken
         // for part of the line end.
         s.write(
             "ERR no disc\x1b[2J\r\x9b"
             "1m\n");
         okUntil(s, "quit");
       },
       {"blank"},
       "kiln: no disc\\x1b[2J\\x0d\\x9b1m\n"},
      {"job's final text",
       [](FakeServer& s) {
         greet(s);
         okUntil(s, "blank");
         s.write(
             "HINT cdrecord started\nOK blanked\xC2\x9B"
             "2J\x7f\n");
         okUntil(s, "quit");
         s.write("OK\n");
       },
       {"blank"},
       // The server's text stays out of kiln's own done line.
       "done: the disc is blank\n"},
      {"session list",
       [](FakeServer& s) {
         greet(s);
         okUntil(s, "listSessions");
         s.write("HINT holiday\x1b]2;owned\x07\nOK\n");
         okUntil(s, "quit");
         s.write("OK\n");
       },
       {"sessions"},
       "holiday\\x1b]2;owned\\x07 "},
      {"status page of a server without /status.json",
       [](FakeServer&) {},
       {"status"},
       "reserved by J\xC3\xBCrgen\\x1b]0;owned\\x07\\x1b[2J\n",
       {{"/status.html", page}}},
      {"status as JSON",
       web([json](FakeServer& s) { s.write(json); }),
       {"status"},
       "reserved\\x1b[2J  J\xC3\xBCrgen\\x1b]0;owned\\x07\\xc2\\x9b"},
      {"status as JSON printed as JSON",
       web([json](FakeServer& s) { s.write(json); }),
       {"status", "--json"},
       "\"owner\":\"J\xC3\xBCrgen\\u001b]0;owned\\u0007\\u009b\""},
      {"status with bidirectional controls",
       web([bidi](FakeServer& s) { s.write(bidi); }),
       {"status"},
       "reserved  \\xe2\\x80\\xaemid\\xe2\\x81\\xa7\\xe2\\x80\\x8f"},
      {"status with bidirectional controls printed as JSON",
       web([bidi](FakeServer& s) { s.write(bidi); }),
       {"status", "--json"},
       "\"owner\":\"\\u202emid\\u2067\\u200f\""},
  };
  for (const Case& c : cases) {
    // The second argument is false just where the script itself plays the web server: status cases
    // without pages.
    FakeServer server(c.script, c.args[0] != "status" || !c.pages.empty(), c.pages);
    Result r = run(c.args, server.port());
    if (c.pages.empty()) server.join();  // one serving pages waits for a connection it never gets
    const std::string all = r.out + r.err;
    EXPECT_FALSE(r.killed) << c.name;
    EXPECT_EQ(all.find('\x1b'), std::string::npos) << c.name << ": " << all;
    EXPECT_EQ(all.find('\x07'), std::string::npos) << c.name;
    EXPECT_EQ(all.find('\r'), std::string::npos) << c.name;
    // This looks for the bare byte, so it finds the control both alone and as the UTF-8 pair C2
    // 9B. New case texts must not contain a character whose encoding holds 9B, or the check fails
    // for valid text.
    EXPECT_EQ(all.find("\x9b"), std::string::npos) << c.name;
    EXPECT_EQ(all.find("\xE2\x80\xAE"), std::string::npos) << c.name;
    EXPECT_THAT(all, HasSubstr(c.visible)) << c.name;
  }
}

TEST_F(KilnHostile, EndlessOrSilentServersEndWithAClearMessage) {
  // One second lets the silent cases end fast; the same number is in noAnswer below, so both
  // change together.
  extraEnv["KILN_TIMEOUT"] = "1";
  // The 20 stays under the 30 given to the silent scripts, so a kiln that hangs is killed and
  // reported before its server gives up and changes the outcome.
  giveUpSeconds = 20;
  // A sanitizer reserves far more address space than the limit (g++ says so with
  // __SANITIZE_*, clang with __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KILN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The nested #if is needed: a preprocessor without __has_feature cannot parse its call syntax,
// even behind a defined() test on the same line.
#define KILN_TEST_SANITIZED 1
#endif
#endif
#if !defined(KILN_TEST_SANITIZED)
  memoryLimit = rlim_t{1} << 30;  // far above what kiln needs, far below what it would take
#endif
  struct Case {
    const char* name;
    std::function<void(FakeServer&)> script;
    std::vector<std::string> args;
    std::string message;
  };
  const auto afterBlank = [](std::function<void(FakeServer&)> then) {
    return [then](FakeServer& s) {
      greet(s);
      okUntil(s, "blank");
      then(s);
    };
  };
  // Far more than the buffers of a connection hold.
  std::ofstream(dir / "big").close();
  // 256 MiB set by length alone, without writing the data. resize_file() fails on a missing file,
  // hence the empty one created first.
  std::filesystem::resize_file(dir / "big", 256 << 20);
  // Without a Content-Length the page ends only when the connection closes, so kiln cannot know
  // its size in advance.
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";
  const std::string noAnswer = "kiln: no answer from 127.0.0.1:PORT within 1 s\n";
  // One piece of the endless line has 5 + 65536 = 65541 bytes and passes the line limit at once.
  // The endless reply uses lines of 1006 bytes, which stay under it, so the reply limit is met
  // after about 16,700 of them.
  const std::vector<Case> cases = {
      {"silent greeting",
       [](FakeServer& s) {
         s.readLine();
         s.waitForClose(30);
       },
       {"blank"},
       noAnswer},
      {"silent job", afterBlank([](FakeServer& s) { s.waitForClose(30); }), {"blank"}, noAnswer},
      {"silent after progress",
       afterBlank([](FakeServer& s) {
         // Once cdrecord has started, silence counts as no answer, unlike the waits for a writer
         // or a disc tested further down.
         s.write("HINT cdrecord started\nHINT percentDone 10\n");
         s.waitForClose(30);
       }),
       {"blank"},
       noAnswer},
      {"half a line",
       afterBlank([](FakeServer& s) {
         s.write("HINT percentDone 1");
         s.waitForClose(30);
       }),
       {"blank"},
       noAnswer},
      {"endless line",
       afterBlank([](FakeServer& s) { endless(s, "HINT " + std::string(65536, 'x')); }),
       {"blank"},
       "kiln: the server sent a line longer than 65536 bytes\n"},
      {"endless reply",
       afterBlank([](FakeServer& s) { endless(s, "INFO " + std::string(1000, 'x') + "\n"); }),
       {"blank"},
       "kiln: the server sent a reply longer than 16777216 bytes\n"},
      {"server that takes nothing",
       [](FakeServer& s) {
         greet(s);
         // The file is far bigger than the socket buffers, so kiln's sending stalls: the timeout
         // has to cover writing as well as reading.
         okUntil(s, "putFile");
         s.waitForHangUp(30);  // and reads none of the file
       },
       {"burn", dir / "big"},
       noAnswer},
      {"silent web server", web([](FakeServer& s) { s.waitForClose(30); }), {"status"}, noAnswer},
      {"endless page",
       web([head](FakeServer& s) {
         s.write(head);
         // Sixteen pieces are exactly the 1048576 bytes allowed; the seventeenth goes over.
         endless(s, std::string(65536, 'x'));
       }),
       {"status"},
       "kiln: the server sent a page longer than 1048576 bytes\n"},
      {"page in drops",
       web([head](FakeServer& s) {
         // A byte every 200 ms would keep renewing a timeout counted from the last byte, so the
         // limit of 1 s has to hold for the page as a whole.
         s.write(head);
         while (s.write("x")) std::this_thread::sleep_for(std::chrono::milliseconds(200));
       }),
       {"status"},
       noAnswer},
  };
  for (const Case& c : cases) {
    FakeServer server(c.script, c.args[0] != "status");
    Result r = run(c.args, server.port());
    server.join();
    std::string expected = c.message;
    // The port is known only now that the server runs. Messages about sizes have no PORT and stay
    // as they are.
    const size_t port = expected.find("PORT");
    if (port != std::string::npos) expected.replace(port, 4, std::to_string(server.port()));
    EXPECT_FALSE(r.killed) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, expected) << c.name;
  }
}

TEST_F(KilnHostile, WaitsForAWriterAndADiscAreNotTimed) {
  // Both pauses of 2.5 s are more than twice this timeout; were either timed, kiln would give up
  // with the no-answer message.
  extraEnv["KILN_TIMEOUT"] = "1";
  FakeServer server([](FakeServer& s) {
    greet(s);
    okUntil(s, "blank");
    s.write("HINT rank 1\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // The line after the request for a disc must not start the clock again: the second pause
    // follows it.
    s.write("INFO Please insert a CD-R(W)!\nHINT writer reserved\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    s.write("HINT CD detected\nHINT cdrecord started\nHINT percentDone 100\nOK blanked\n");
    okUntil(s, "quit");
    s.write("OK\n");
  });
  Result r = run({"blank"}, server.port());
  server.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("done: the disc is blank"));
}

TEST_F(KilnHostile, ABadTimeoutSettingIsRefused) {
  // Below the range, negative, no number, a number with a tail, and one too large for 32 bits:
  // each must be refused, not cut to a valid value.
  for (const char* value : {"0", "-3", "soon", "5x", "99999999999"}) {
    extraEnv["KILN_TIMEOUT"] = value;
    FakeServer server([](FakeServer&) {});
    Result r = run({"blank"}, server.port());
    EXPECT_EQ(r.status, 1) << value;
    EXPECT_EQ(r.err,
              std::string("kiln: KILN_TIMEOUT takes a number of seconds from 1 to 86400, not \"") +
                  value + "\"\n");
  }
}

TEST_F(KilnHostile, ACredentialsFileThatIsAPipeIsRefusedAtOnce) {
  const std::string path = dir / ".config/kiln/credentials";
  std::filesystem::create_directories(dir / ".config/kiln");
  // Opening a pipe for reading normally blocks until someone opens it for writing, so kiln has to
  // find out the file type without waiting. Mode 0600 leaves the type as the only objection.
  // ASSERT stops here because without the pipe the rest proves nothing.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  FakeServer server([](FakeServer&) {});  // never reached
  Result r = run({"sessions"}, server.port());
  EXPECT_FALSE(r.killed) << "kiln waited for a writer to the pipe";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kiln: " + path + " is not a regular file\n");
}

}  // namespace
