// Several servers as one: the JSON reader, the status schema, the server list and the
// per-server credentials, the choice of a server, and the kiln program against several
// scripted servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "FakeServer.h"
#include "KilnRun.h"
#include "client/ClientConfig.h"
#include "client/Credentials.h"
#include "client/Invocation.h"
#include "client/Json.h"
#include "client/MultiServer.h"
#include "client/ServerStatus.h"
#include "core/Exception.h"
#include "support/TempDir.h"
#include "support/Loopback.h"

namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// Turns the outcome of parseJson() into one string, so a table can hold successes and failures
// alike; "<parsed>" stands for no exception.
std::string jsonError(const std::string& text) {
  try {
    parseJson(text);
  } catch (const Exception& e) {
    return e.message.str();
  }
  return "<parsed>";
}

TEST(KilnJson, ReadsWhatTheGrammarAllows) {
  const JsonValue v = parseJson(
      " {\"a\": [1, -0, 2.5e-3, true, false, null], \"s\": \"x\\\"\\\\\\/\\b\\f\\n\\r\\t"
      "\\u00e9\\ud83d\\udd25\\u20ac\", \"o\": {}, \"e\": []}\r\n");
  ASSERT_EQ(v.kind, JsonValue::Kind::Object);
  const JsonValue* a = v.find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->items.size(), 6u);
  EXPECT_EQ(a->items[0].integer(), 1);
  EXPECT_EQ(a->items[1].integer(), 0);
  EXPECT_FALSE(a->items[2].integer());  // a fraction is no integer
  EXPECT_TRUE(a->items[3].boolean);
  EXPECT_TRUE(a->items[5].isNull());
  EXPECT_EQ(v.find("s")->string(), "x\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x94\xA5\xE2\x82\xAC");
  EXPECT_EQ(v.find("missing"), nullptr);
  // The largest int64 value still reads as an integer; one more parses as a number, but integer()
  // comes back empty instead of wrapping.
  EXPECT_EQ(parseJson("9223372036854775807").integer(), INT64_MAX);
  EXPECT_FALSE(parseJson("9223372036854775808").integer());
  EXPECT_FALSE(parseJson("\"7\"").integer());
}

TEST(KilnJson, RefusesMalformedAndOversizedInput) {
  // Positions count bytes from 0. "01" is the complete value 0 with a 1 left over at byte 1. A
  // repeated name is noticed after its closing quote, at byte 10; an unknown word or a bad UTF-8
  // sequence is reported at its first byte. A lone surrogate takes up bytes 1 to 6 and is reported
  // at 7, or at 13 when a second escape that does not fit has been read. The limits on depth,
  // bytes and values carry no position.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "malformed JSON at byte 0: a value is missing"},
      {"{", "malformed JSON at byte 1: a member name is missing"},
      {"{\"a\" 1}", "malformed JSON at byte 5: ':' is missing"},
      {"{\"a\":1,}", "malformed JSON at byte 7: a member name is missing"},
      {"{\"a\":1 \"b\":2}", "malformed JSON at byte 7: ',' or '}' is missing"},
      {"{\"a\":1,\"a\":2}", "malformed JSON at byte 10: a member name comes twice"},
      {"[1,]", "malformed JSON at byte 3: unexpected character"},
      {"[1 2]", "malformed JSON at byte 3: ',' or ']' is missing"},
      {"[1] x", "malformed JSON at byte 4: text after the value"},
      {"01", "malformed JSON at byte 1: text after the value"},
      {"1.", "malformed JSON at byte 2: a fraction without digits"},
      {"1e+", "malformed JSON at byte 3: an exponent without digits"},
      {"-", "malformed JSON at byte 1: unexpected character"},
      {"+1", "malformed JSON at byte 0: unexpected character"},
      {"NaN", "malformed JSON at byte 0: unexpected character"},
      {"tru", "malformed JSON at byte 0: unknown word"},
      {"\"abc", "malformed JSON at byte 4: a string does not end"},
      {"\"a\nb\"", "malformed JSON at byte 2: a control character in a string"},
      {"\"a\x1b" "b\"", "malformed JSON at byte 2: a control character in a string"},
      {"\"\\x41\"", "malformed JSON at byte 2: an unknown escape"},
      {"\"\\u12\"", "malformed JSON at byte 5: a \\u escape needs four hex digits"},
      {"\"\\ud83d\"", "malformed JSON at byte 7: half a surrogate pair"},
      {"\"\\udd25\"", "malformed JSON at byte 7: half a surrogate pair"},
      {"\"\\ud83d\\u0041\"", "malformed JSON at byte 13: half a surrogate pair"},
      {"\"\xff\"", "malformed JSON at byte 1: a byte that is no UTF-8"},
      {"\"\xC3\"", "malformed JSON at byte 1: a byte that is no UTF-8"},
      {"\"\xC0\xAF\"", "malformed JSON at byte 1: a byte that is no UTF-8"},
      {"\"\xED\xA0\x80\"", "malformed JSON at byte 1: a byte that is no UTF-8"},
      {std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), "<parsed>"},
      {std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
       "JSON nested deeper than 32 levels"},
      {std::string(100000, '['), "JSON nested deeper than 32 levels"},
      {"\"" + std::string(kMaxJsonBytes, 'x') + "\"", "JSON longer than 1048576 bytes"},
      {[] {
         std::string many = "[0";
         // Starting at 1 counts the 0 already there: 65536 numbers, and the array makes 65537
         // values. The text has only 131073 bytes, so the byte limit does not interfere.
         for (size_t i = 1; i < kMaxJsonValues; ++i) many += ",0";
         return many + "]";  // the array and its numbers: one value too many
       }(),
       "JSON of more than 65536 values"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(jsonError(text), error) << text.substr(0, 40);
}

TEST(KilnJson, WritesControlsAsEscapesAndReadsItsOwnOutputBack) {
  // DEL and U+009B must be written as escapes, while U+00A0, escaped in the input, comes out as
  // its two UTF-8 bytes. Numbers keep their spelling: 3.5e2 does not turn into 350.
  JsonValue v = parseJson(
      "{\"name\":\"a\\u001b[2J\\u0007\\u007f\\u009b\\u00a0\xC3\xBC\\\"\",\"n\":[-12,3.5e2,null,true]}");
  const std::string written = writeJson(v);
  EXPECT_EQ(written,
            "{\"name\":\"a\\u001b[2J\\u0007\\u007f\\u009b\xC2\xA0\xC3\xBC\\\"\",\"n\":[-12,3.5e2,null,true]}");
  // Without the cast a UTF-8 byte such as C3 is negative where char is signed and would fail the
  // check.
  for (char c : written) EXPECT_GE(static_cast<unsigned char>(c), 0x20u);
  EXPECT_EQ(writeJson(parseJson(written)), written);

  // The bidirectional controls too, whether they came escaped or not; their neighbours stay.
  const std::string bidi =
      writeJson(parseJson("[\"\\u202Eab\xE2\x81\xA6\\u061c\xE2\x80\x8D\\u202f\"]"));
  // U+202E given in upper-case hex and U+2066 given raw both come out as lower-case escapes;
  // U+200D and U+202F come out as plain bytes.
  EXPECT_EQ(bidi, "[\"\\u202eab\\u2066\\u061c\xE2\x80\x8D\xE2\x80\xAF\"]");
  EXPECT_EQ(writeJson(parseJson(bidi)), bidi);
}

// A writer or reader of /status.json.
std::string drive(int number, const std::string& state, bool dvd = false) {
  // The state decides the dependent members: only a free drive has no owner, and only a writing
  // one has a percentage other than 0. The 37, the owner and the device name reappear in the
  // expected table of the status test, so they change together.
  return "{\"number\":" + std::to_string(number) + ",\"address\":\"0," + std::to_string(number) +
         ",0\",\"device\":\"/dev/scd" + std::to_string(number) + "\",\"dvd\":" +
         (dvd ? "true" : "false") + ",\"state\":\"" + state + "\",\"owner\":" +
         (state == "free" ? "null" : "\"alice\"") + ",\"percent\":" +
         (state == "writing" ? "37" : "0") + ",\"fifo\":100,\"reservationSecondsLeft\":null}";
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  // The comma depends on `out` being non-empty, so an empty first part would lose its separator;
  // the parts here are whole JSON objects. No parts give an empty string, and so an empty array in
  // statusJson().
  for (const std::string& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// A server's /status.json with `writers`, `readers` and `queue` connections waiting for a
// writer.
std::string statusJson(const std::vector<std::string>& writers, int64_t queue,
                       const std::vector<std::string>& readers = {}, const std::string& extra = "") {
  // `queue` fills only the writers' queue; the readers' stays 0. The unknown member "future" must
  // be ignored by whoever reads the status. The fixed figures for connections, store, totals and
  // the recent session are spelled out again in the status table test.
  return "{\"schema\":\"kilnhost-status\",\"version\":1," + extra +
         "\"server\":{\"name\":\"Kilnhost\",\"version\":\"2.5.1\",\"configurationError\":null},"
         "\"writers\":[" + join(writers) + "],\"readers\":[" + join(readers) +
         "],\"queues\":{\"writers\":" + std::to_string(queue) +
         ",\"readers\":0},\"connections\":{\"open\":1,\"total\":17,\"max\":10},"
         "\"store\":{\"sessions\":3,\"bytesUsed\":1048576,\"bytesLimit\":1073741824},"
         "\"totals\":{\"jobs\":12,\"jobsFailed\":1,\"bytesWritten\":123456789},"
         "\"recentSessions\":[{\"end\":\"2026-12-21T06:33:03\",\"user\":\"bob\",\"kind\":\"S\","
         "\"bytes\":376832,\"result\":\"OK\"}],\"future\":{\"member\":[1,2]}}";
}

std::string statusError(const std::string& json) {
  try {
    readServerStatus(parseJson(json));
  } catch (const Exception& e) {
    return e.message.str();
  }
  return "<read>";
}

TEST(KilnServerStatus, ReadsTheSchemaItKnowsAndNothingElse) {
  const ServerStatus s = readServerStatus(parseJson(
      statusJson({drive(0, "writing", true), drive(1, "free")}, 2, {drive(0, "reading")})));
  ASSERT_EQ(s.writers.size(), 2u);
  EXPECT_EQ(s.writers[0].state, "writing");
  EXPECT_TRUE(s.writers[0].dvd);
  EXPECT_EQ(s.writers[0].owner, "alice");
  EXPECT_EQ(s.writers[0].percent, 37);
  EXPECT_TRUE(s.writers[1].free());
  EXPECT_FALSE(s.writers[1].owner);
  EXPECT_EQ(s.readers.at(0).state, "reading");
  EXPECT_EQ(s.writerQueue, 2);
  EXPECT_EQ(s.storeBytesLimit, 1073741824);
  EXPECT_EQ(s.recentSessions.at(0).user, "bob");
  // The cases depend on the order of the checks: schema first, then version, then the lists, then
  // the queues. So version 2 is reported though "readers" is missing too. A message names just the
  // member, hence the queue count 1.5 and the list item 7 give the same text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[]", "it answers with another schema"},
      {"{\"version\":1,\"writers\":[],\"readers\":[],\"queues\":{\"writers\":0,\"readers\":0}}",
       "it answers with another schema"},
      {"{\"schema\":\"other\",\"version\":1}", "it answers with another schema"},
      {"{\"schema\":\"kilnhost-status\"}", "its status lacks \"version\""},
      {"{\"schema\":\"kilnhost-status\",\"version\":\"1\"}", "its status has a bad \"version\""},
      {"{\"schema\":\"kilnhost-status\",\"version\":2,\"writers\":[]}",
       "it answers with version 2 of the status, newer than this kiln knows (1)"},
      {"{\"schema\":\"kilnhost-status\",\"version\":1,\"readers\":[],\"queues\":{}}",
       "its status lacks \"writers\""},
      {"{\"schema\":\"kilnhost-status\",\"version\":1,\"writers\":[7],\"readers\":[]}",
       "its status has a bad \"writers\""},
      {"{\"schema\":\"kilnhost-status\",\"version\":1,\"writers\":[{\"number\":0,\"state\":1}]}",
       "its status has a bad \"state\""},
      {"{\"schema\":\"kilnhost-status\",\"version\":1,\"writers\":[],\"readers\":[],"
       "\"queues\":{\"writers\":1.5,\"readers\":0}}",
       "its status has a bad \"writers\""},
  };
  for (const auto& [json, error] : cases) EXPECT_EQ(statusError(json), error) << json;
}

// The choice among servers, by what each said.
Probe answered(const std::string& name, const std::string& json) {
  // Builds by hand what a successful inquiry would yield. parseServer() fills host and port
  // through its reference parameters. The status is read from the same JSON, so a text with a
  // wrong schema throws here and not in the chooser.
  Probe p;
  parseServer(name, p.server.host, p.server.port);
  p.outcome = Probe::Outcome::Answered;
  p.reached = true;
  p.json = parseJson(json);
  p.status = readServerStatus(p.json);
  return p;
}
Probe failed(const std::string& name, const std::string& problem) {
  Probe p;
  parseServer(name, p.server.host, p.server.port);
  // The outcome stays at Probe's default, which chooseServer() treats as no answer.
  p.problem = problem;
  return p;
}
Probe older(const std::string& name) {
  Probe p = failed(name, "");
  p.outcome = Probe::Outcome::NoStatusJson;
  p.reached = true;
  return p;
}

TEST(KilnServerChoice, AFreeAbleWriterFirstElseTheShortestQueue) {
  const std::string busy1 = statusJson({drive(0, "writing")}, 1);
  const std::string busy3 = statusJson({drive(0, "writing")}, 3);
  // One of its two writers is free, so its queue of 4 must not count against it.
  const std::string free = statusJson({drive(0, "writing"), drive(1, "free")}, 4);
  const std::string freeDvd = statusJson({drive(0, "free", true)}, 0);
  // The writer is free but the only reader is busy: good for a burn, not for a copy.
  const std::string freeNoReader = statusJson({drive(0, "free")}, 0, {drive(0, "reading")});
  const std::string freeWithReader = statusJson({drive(0, "free")}, 2, {drive(0, "free")});
  struct Case {
    const char* name;
    std::vector<Probe> probes;
    // The first flag asks for a DVD writer, the second for a reader.
    JobNeeds needs;
    size_t chosen;
    std::string reason;
    std::vector<std::string> warnings;
  };
  // Order of preference: a server with the needed drives free, then the shortest writer queue
  // among those that have them at all, then the first named. A busy DVD writer with 5 waiting thus
  // beats a free CD writer when a DVD is needed. A server that answered but lacks the drive causes
  // no warning; one that failed does, in the order given, even when the choice was clear without
  // it.
  const std::vector<Case> cases = {
      {"busy, down, free",
       {answered("a:1", busy1), failed("b:2", "connection to b:2 refused: is the server running?"),
        answered("c:3", free)},
       {},
       2,
       "a free writer",
       {"skipping b:2: connection to b:2 refused: is the server running?"}},
      {"all busy: the shorter queue",
       {answered("a:1", busy3), answered("b:2", busy1), answered("c:3", busy3)},
       {},
       1,
       "all writers busy; the shortest queue: 1 waiting",
       {}},
      {"equal queues: the first named", {answered("a:1", busy1), answered("b:2", busy1)}, {}, 0,
       "all writers busy; the shortest queue: 1 waiting", {}},
      {"DVD: only a DVD writer counts, free or queued",
       {answered("a:1", statusJson({drive(0, "free")}, 0)), answered("b:2", freeDvd)},
       {true, false},
       1,
       "a free DVD writer",
       {}},
      {"DVD: a busy DVD writer before a free CD writer",
       {answered("a:1", statusJson({drive(0, "free")}, 0)),
        answered("b:2", statusJson({drive(0, "writing", true)}, 5))},
       {true, false},
       1,
       "all writers busy; the shortest queue: 5 waiting",
       {}},
      {"copy: the reader must be free too",
       {answered("a:1", freeNoReader), answered("b:2", freeWithReader)},
       {false, true},
       1,
       "a free writer and reader",
       {}},
      {"schema and version mismatch count as no answer",
       {failed("a:1", "it answers with another schema"),
        failed("b:2", "it answers with version 2 of the status, newer than this kiln knows (1)"),
        answered("c:3", busy3)},
       {},
       2,
       "all writers busy; the shortest queue: 3 waiting",
       {"skipping a:1: it answers with another schema",
        "skipping b:2: it answers with version 2 of the status, newer than this kiln knows (1)"}},
      {"a server without /status.json only when no other tells its state",
       {older("a:1"), failed("b:2", "no answer from b:2 within 5 s")},
       {},
       0,
       "no other server told its state",
       {"a:1 shows no /status.json (a server from before it): it gets the job only when no "
        "other server tells its state",
        "skipping b:2: no answer from b:2 within 5 s"}},
      {"a server's text is shown visibly",
       {failed("a:1", "it answered HTTP/1.0 500 \x1b[2J"), answered("b:2", busy1)},
       {},
       1,
       "all writers busy; the shortest queue: 1 waiting",
       {"skipping a:1: it answered HTTP/1.0 500 \\x1b[2J"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> warnings;
    const ServerChoice choice =
        chooseServer(c.probes, c.needs, [&](const std::string& w) { warnings.push_back(w); });
    EXPECT_EQ(choice.index, c.chosen) << c.name;
    EXPECT_EQ(choice.reason, c.reason) << c.name;
    EXPECT_EQ(warnings, c.warnings) << c.name;
  }
}

TEST(KilnServerChoice, NoServerThatCanTakeTheJobIsAnError) {
  const auto error = [](const std::vector<Probe>& probes, JobNeeds needs) {
    try {
      chooseServer(probes, needs, [](const std::string&) {});
    } catch (const Exception& e) {
      return e.message.str();
    }
    return std::string("<chosen>");
  };
  EXPECT_EQ(error({failed("a:1", "x"), failed("b:2", "y")}, {}),
            "none of the servers answered (a:1, b:2)");
  EXPECT_EQ(error({answered("a:1", statusJson({drive(0, "free")}, 0))}, {true, false}),
            "none of the servers that answered has a DVD writer");
  EXPECT_EQ(error({answered("a:1", statusJson({drive(0, "free")}, 0))}, {false, true}),
            "none of the servers that answered has a writer and a reader");
  std::string inError = statusJson({drive(0, "free")}, 0);
  // replace() needs the exact text in statusJson(): find() returning npos would make it throw
  // std::out_of_range.
  inError.replace(inError.find("\"configurationError\":null"),
                  std::string("\"configurationError\":null").size(),
                  "\"configurationError\":\"no writer\"");
  std::vector<std::string> warnings;
  // The writer is free, yet a server with a configuration error is not used. The warning arrives
  // before the exception, so it is there to compare.
  EXPECT_THROW(chooseServer({answered("a:1", inError)}, {},
                            [&](const std::string& w) { warnings.push_back(w); }),
               Exception);
  EXPECT_THAT(warnings, ElementsAre("skipping a:1: its configuration is in error: no writer"));
}

// An environment for the seams that take one.
struct Env {
  std::map<std::string, std::string> vars;
  EnvLookup lookup() const {
    // The closure points to this Env, which must outlive the lookup; later changes of `vars` are
    // seen. Returned pointers hold only until the variable is changed. An unset name gives null,
    // which differs from a variable set to "".
    return [this](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  }
};

class KilnServerList : public testing::Test {
 protected:
  Invocation parse(std::vector<const char*> words) {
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
  // The temporary stream closes before the chmod, which sets the mode exactly: a usual umask would
  // take the group's write bit from a mode such as 0664. A second call truncates the file and sets
  // the mode anew.
  void writeConfig(const std::string& text, mode_t mode = 0644) {
    std::filesystem::create_directories(dir / ".config/kiln");
    std::ofstream(dir / ".config/kiln/config") << text;
    ::chmod((dir / ".config/kiln/config").c_str(), mode);
  }
  static std::vector<std::string> names(const Invocation& inv) {
    std::vector<std::string> out;
    for (const ServerAddress& s : inv.servers) out.push_back(s.name());
    return out;
  }
  TempDir dir;
  // Declared after `dir`, as members are initialised in order and HOME is its path. With HOME in a
  // temporary directory the user's own configuration is not read.
  Env env{{{"HOME", dir.path()}}};
};

TEST_F(KilnServerList, FlagBeforeEnvironmentBeforeConfigFileBeforeDefault) {
  EXPECT_THAT(names(parse({"status"})), ElementsAre("127.0.0.1:12411"));
  writeConfig("# the lab's burners\nservers=lab1, lab2:12500\n");
  Invocation fromFile = parse({"blank"});
  EXPECT_THAT(names(fromFile), ElementsAre("lab1:12411", "lab2:12500"));
  EXPECT_EQ(fromFile.host, "lab1");
  env.vars["KILN_SERVER"] = "a:1,[::1]:2,a:1";
  // A server named twice is kept once, and the brackets around an IPv6 address are not part of its
  // name.
  EXPECT_THAT(names(parse({"status"})), ElementsAre("a:1", "::1:2"));
  // KILN_SERVER is still set here and the config file still exists, so the flag has to beat both.
  Invocation fromFlag = parse({"--server", "b:3,c", "status", "--json"});
  EXPECT_THAT(names(fromFlag), ElementsAre("b:3", "c:12411"));
  EXPECT_TRUE(fromFlag.json);
  EXPECT_EQ(fromFlag.port, 3);
  env.vars["XDG_CONFIG_HOME"] = dir.path() + "/xdg";
  EXPECT_EQ(configPath(env.lookup()), dir.path() + "/xdg/kiln/config");
}

TEST_F(KilnServerList, RefusesBadListsAndAConfigFileOthersCanChange) {
  EXPECT_EQ(parseError({"--server", "a,,b", "status"}), "invalid server list a,,b");
  EXPECT_EQ(parseError({"--server", "a,", "status"}), "invalid server list a,");
  EXPECT_EQ(parseError({"--server", "a,b:0", "status"}), "invalid port in b:0");
  EXPECT_EQ(parseError({"burn", "--json", "x"}), "--json is not an option of burn");
  const std::string path = dir / ".config/kiln/config";
  writeConfig("servers=a\n", 0664);
  EXPECT_EQ(parseError({"status"}),
            path + " may be changed by others (mode 0664); run: chmod go-w " + path);
  // This sets the mode back to 0644, so the check of permissions passes and the contents are
  // reached.
  writeConfig("server=a\n");
  EXPECT_EQ(parseError({"status"}), path + " line 1: expected servers=HOST:PORT,..., device=PATH or ca=FILE");
  // The name must be free, or mkfifo() fails. A plain open of a pipe would block, so the refusal
  // has to come without waiting for a writer.
  std::filesystem::remove(path);
  ::mkfifo(path.c_str(), 0644);
  EXPECT_EQ(parseError({"status"}), path + " is not a regular file");
}

class KilnServerCredentials : public testing::Test {
 protected:
  void writeFile(const std::string& text) {
    std::filesystem::create_directories(dir / ".config/kiln");
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), 0600);
  }
  // One string for each outcome: "user/password", "anonymous" without an account, or the error
  // message. The table tests rest on this.
  std::string load(const std::string& host, int port) {
    try {
      const Credentials c = loadCredentials(env.lookup(), host, port);
      return c.present() ? c.user + "/" + c.password : "anonymous";
    } catch (const Exception& e) {
      return e.message.str();
    }
  }
  static std::string readAll(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  TempDir dir;
  Env env{{{"HOME", dir.path()}}};
  std::string path = dir / ".config/kiln/credentials";
};

TEST_F(KilnServerCredentials, ASectionOfTheServerBeforeTheSharedAccount) {
  writeFile(
      "user=shared\npassword=s\n"
      "# the second tower\n[Lab2.example.org]\nuser=bob\npassword=b\n"
      "[carol@lab2.example.org:12500]\npassword=c\n"
      "[[::1]:7]\nuser=six\npassword=x\n");
  // The most exact section wins: with port 12500 it is carol's although bob's comes first. Bob's
  // section has no port and so matches port 99 too; host names compare without case. The section
  // [[::1]:7] does not cover port 8, which falls back to the shared lines, as does an empty host.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"lab1", 12411, "shared/s"},
      {"lab2.example.org", 12411, "bob/b"},
      {"LAB2.example.org", 99, "bob/b"},
      {"lab2.example.org", 12500, "carol/c"},
      {"::1", 7, "six/x"},
      {"::1", 8, "shared/s"},
      {"", 0, "shared/s"},
  };
  for (const auto& [host, port, expected] : cases) EXPECT_EQ(load(host, port), expected) << host << port;
  // Without shared lines a server without a section is served anonymously.
  writeFile("[lab2]\nuser=bob\npassword=b\n");
  EXPECT_EQ(load("lab1", 12411), "anonymous");
  EXPECT_EQ(load("lab2", 12411), "bob/b");
  // The environment is for every server.
  env.vars["KILN_USER"] = "env";
  env.vars["KILN_PASSWORD"] = "e";
  EXPECT_EQ(load("lab2", 12411), "env/e");
}

TEST_F(KilnServerCredentials, AnIncompleteOrUnknownSectionIsNamed) {
  // Errors in a section are reported at the line of its header, or at the wrong line itself. In
  // the last case the section for lab2 is complete, yet the half-filled shared account above it
  // still makes the file invalid.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[lab2]\nuser=bob\n", path + " line 1: the section [lab2] needs a line user=NAME and a line password=SECRET"},
      {"[bob@lab2]\n", path + " line 1: the section [bob@lab2] needs a line password=SECRET"},
      {"[bob@lab2]\nuser=eve\npassword=x\n",
       path + " line 2: expected password=SECRET (the section names the user)"},
      {"user=a\npassword=b\n[]\n", path + " line 3: expected [HOST], [HOST:PORT], [USER@HOST] or [USER@HOST:PORT]"},
      {"[@lab2]\npassword=x\n", path + " line 1: expected [HOST], [HOST:PORT], [USER@HOST] or [USER@HOST:PORT]"},
      {"[lab2:http]\n", path + " line 1: expected [HOST], [HOST:PORT], [USER@HOST] or [USER@HOST:PORT]"},
      {"user=a\n[lab2]\nuser=b\npassword=c\n", path + " needs a line user=NAME and a line password=SECRET"},
  };
  for (const auto& [text, error] : cases) {
    writeFile(text);
    EXPECT_EQ(load("lab2", 12411), error) << text;
  }
}

TEST_F(KilnServerCredentials, ANewPasswordChangesOnlyItsOwnSection) {
  const std::string before =
      "# mine\nuser=shared\npassword=s\n\n[lab2]\nuser=bob\npassword=old\n[lab3]\nuser=bob\n"
      "password=old\n";
  writeFile(before);
  // The loaded Credentials tell storePassword() which lines to replace. lab2 and lab3 both hold
  // bob and old, so a search for the user or the old password alone could hit the wrong section.
  // Comments and blank lines must survive too.
  storePassword(path, loadCredentials(env.lookup(), "lab2", 12411), "new");
  EXPECT_EQ(readAll(path),
            "# mine\nuser=shared\npassword=s\n\n[lab2]\nuser=bob\npassword=new\n[lab3]\nuser=bob\n"
            "password=old\n");
  storePassword(path, loadCredentials(env.lookup(), "other", 1), "s2");
  EXPECT_EQ(load("other", 1), "shared/s2");
  EXPECT_EQ(load("lab3", 1), "bob/old");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Rewriting must not widen access; the mask takes the file type out of st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The kiln program against several scripted servers.
class KilnSeveralServers : public testing::Test, protected KilnRun {
 protected:
  static int downPort() { return unusedLoopbackPort(); }
  static std::string at(int port) { return "127.0.0.1:" + std::to_string(port); }
  // A server that serves `json` as its status and blanks a disc when the job comes.
  static std::unique_ptr<FakeServer> blanker(const std::string& json, std::atomic<int>& jobs) {
    // `jobs` is taken by reference and raised from the server's script, so it must be declared
    // before the server and outlive it; it is atomic, since the test reads it as well. The count
    // rises before the reply is written, so it is there once kiln reports the job done.
    return std::make_unique<FakeServer>(
        [&jobs](FakeServer& s) {
          greet(s);
          okUntil(s, "blank");
          ++jobs;
          s.write("HINT cdrecord started\nOK blanked\n");
          okUntil(s, "quit");
          s.write("OK\n");
        },
        true, std::map<std::string, std::string>{{"/status.json", json}});
  }
};

TEST_F(KilnSeveralServers, TheJobGoesToTheFreeWriterElseToTheShortestQueue) {
  struct Case {
    const char* name;
    std::string first, third;  // the statuses of the first and third server; the second is down
    int chosen;                // 0: the first, 2: the third
    std::string reason;
  };
  // States other than "free" count as busy: here writing, blanking and reserved. In the last case
  // the queues are 0 and 2, so a queue of 0 does not mean a free writer.
  const std::vector<Case> cases = {
      {"busy, down, free", statusJson({drive(0, "writing")}, 0),
       statusJson({drive(0, "free")}, 0), 2, "a free writer"},
      {"all busy", statusJson({drive(0, "writing")}, 3), statusJson({drive(0, "blanking")}, 1), 2,
       "all writers busy; the shortest queue: 1 waiting"},
      {"all busy, the first shorter", statusJson({drive(0, "writing")}, 0),
       statusJson({drive(0, "reserved")}, 2), 0,
       "all writers busy; the shortest queue: 0 waiting"},
  };
  for (const Case& c : cases) {
    std::atomic<int> firstJobs{0}, thirdJobs{0};
    auto first = blanker(c.first, firstJobs);
    auto third = blanker(c.third, thirdJobs);
    const int down = downPort();
    extraEnv["KILN_SERVER"] = at(first->port()) + "," + at(down) + "," + at(third->port());
    extraEnv["KILN_TIMEOUT"] = "2";
    // Just the server that got the job is joined afterwards, since the other one's script waits
    // for a job that never comes.
    Result r = run({"blank"}, first->port());
    (c.chosen == 0 ? first : third)->join();
    const int chosenPort = (c.chosen == 0 ? first : third)->port();
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(firstJobs.load(), c.chosen == 0 ? 1 : 0) << c.name;
    EXPECT_EQ(thirdJobs.load(), c.chosen == 2 ? 1 : 0) << c.name;
    EXPECT_THAT(r.out, HasSubstr("sending the job to " + at(chosenPort) + " (" + c.reason + ")\n"))
        << c.name;
    EXPECT_THAT(r.out, HasSubstr("done: the disc is blank")) << c.name;
    EXPECT_EQ(r.err, "kiln: skipping " + at(down) + ": connection to " + at(down) +
                         " refused: is the server running?\n")
        << c.name;
    EXPECT_THAT(first->pagesAsked(), ElementsAre("/status.json")) << c.name;
  }
}

// A saved session lives on the first server: burn --session and --keep go there without
// asking any server for its state, though another has the free writer.
TEST_F(KilnSeveralServers, ASavedSessionIsWrittenOnTheFirstServer) {
  for (const char* kept : {"--session", "--keep"}) {
    // --session burns a session the server already has, --keep uploads files into a new one; the
    // script follows the matching dialogue.
    const bool again = std::string(kept) == "--session";
    std::filesystem::create_directories(dir / "tree");
    std::ofstream(dir / "tree/a.txt") << "a";
    FakeServer first(
        [again](FakeServer& s) {
          greet(s);
          if (again) {
            okUntil(s, "listSessions");
            s.write("HINT trip\nOK\n");
            okUntil(s, "getSessionInfo");
            s.write("HINT files 1\nHINT tracks 1\nHINT size 2048\nOK\n");
            okUntil(s, "loadProject");
            // The refusal of loadProject must not end the run: kiln is expected to go on to
            // burnSession.
            s.write("ERR Cannot open /home/Kilnhost/alice/trip\n");
          } else {
            okUntil(s, "putFile");
            // Exactly the one byte of a.txt; asking for more would wait, and less would leave data
            // to be read as a command.
            s.readBytes(1);
            s.write("OK file stored\n");
          }
          okUntil(s, "burnSession");
          s.write("OK cdrecord success\n");
          okUntil(s, "quit");
          s.write("OK\n");
        },
        true,
        std::map<std::string, std::string>{{"/status.json", statusJson({drive(0, "writing")}, 3)}});
    std::atomic<int> jobs{0};
    // This server's free writer would win any comparison, so a job sent by state would end up
    // here.
    auto free = blanker(statusJson({drive(0, "free")}, 0), jobs);
    extraEnv["KILN_SERVER"] = at(first.port()) + "," + at(free->port());
    extraEnv["KILN_USER"] = "alice";
    extraEnv["KILN_PASSWORD"] = "secret";
    Result r = again ? run({"burn", "--session", "trip"}, first.port())
                     : run({"burn", "--keep", "trip", dir / "tree"}, first.port());
    // Sent elsewhere, the first server never hears of it: nothing to wait for there.
    ASSERT_THAT(r.out, Not(HasSubstr("sending the job to"))) << kept;
    first.join();
    EXPECT_EQ(r.status, 0) << kept << ": " << r.err;
    // `received` is read after join(), when the script no longer adds to it.
    EXPECT_THAT(first.received, Contains(again ? "openSession trip" : "newSession trip")) << kept;
    EXPECT_THAT(first.pagesAsked(), Not(Contains("/status.json"))) << kept;
    EXPECT_THAT(free->pagesAsked(), IsEmpty()) << kept;
    EXPECT_EQ(jobs.load(), 0) << kept;
  }
}

TEST_F(KilnSeveralServers, AServerWithAnotherSchemaIsSkippedWithAWarning) {
  std::atomic<int> jobs{0}, otherJobs{0};
  auto other = blanker("{\"schema\":\"something-else\",\"version\":1}", otherJobs);
  std::string v2 = statusJson({drive(0, "free")}, 0);
  // The 11 is the length of "version":1 with its quotes. find() takes the first match, the
  // schema's version; the server's own version comes later and its value starts with a quote.
  v2.replace(v2.find("\"version\":1"), 11, "\"version\":2");
  auto future = blanker(v2, otherJobs);
  // With 4 waiting this looks a poor choice, and the status of version 2 shows a free writer with
  // no queue; the job still has to come here.
  auto busy = blanker(statusJson({drive(0, "writing")}, 4), jobs);
  extraEnv["KILN_SERVER"] = at(other->port()) + "," + at(future->port()) + "," + at(busy->port());
  Result r = run({"--quiet", "blank"}, other->port());
  busy->join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(jobs.load(), 1);
  EXPECT_EQ(otherJobs.load(), 0);
  EXPECT_EQ(r.out, "");  // --quiet: no word of the choice
  EXPECT_EQ(r.err, "kiln: skipping " + at(other->port()) + ": it answers with another schema\n" +
                       "kiln: skipping " + at(future->port()) +
                       ": it answers with version 2 of the status, newer than this kiln knows (1)\n");
}

TEST_F(KilnSeveralServers, StatusShowsEveryServerInOneTable) {
  // Empty scripts: these servers only serve their pages, so they are not joined.
  FakeServer one([](FakeServer&) {}, true,
                 {{"/status.json", statusJson({drive(0, "writing", true)}, 2, {drive(0, "free")})}});
  FakeServer two([](FakeServer&) {}, true, {{"/status.json", statusJson({drive(0, "free")}, 0)}});
  const int down = downPort();
  extraEnv["KILN_SERVER"] = at(one.port()) + "," + at(down) + "," + at(two.port());
  Result r = run({"status"}, one.port());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "kiln: skipping " + at(down) + ": connection to " + at(down) +
                       " refused: is the server running?\n");
  const std::string a = at(one.port()), b = at(two.port());
  // The first column is as wide as the longest name. This takes `a` for it, so both ports must
  // have the same number of digits.
  const std::string pad(a.size() - std::string("server").size(), ' ');
  // Sizes are decimal megabytes: 1048576 bytes give 1.0 MB, 1073741824 give 1073.7 MB, 376832 give
  // 0.4 MB. A free writer shows neither percentage nor fifo although its JSON has both. Empty
  // cells at the end of a row leave no trailing spaces, and a server without readers has no row in
  // that table.
  EXPECT_EQ(r.out,
            "Servers\n"
            "  server" + pad + "  version         writers free  queue  readers free  queue  "
            "connections  spool                jobs  failed  problem\n"
            "  " + a + "  Kilnhost 2.5.1  0 of 1        2      1 of 1        0      1 of 10      "
            "1.0 MB of 1073.7 MB  12    1\n"
            "  " + b + "  Kilnhost 2.5.1  1 of 1        0      0 of 0        0      1 of 10      "
            "1.0 MB of 1073.7 MB  12    1\n"
            "\n"
            "Writers\n"
            "  server" + pad + "  no.  address  device     DVD  state    owner  done  fifo  reservation\n"
            "  " + a + "  0    0,0,0    /dev/scd0  yes  writing  alice  37%   100%\n"
            "  " + b + "  0    0,0,0    /dev/scd0  no   free\n"
            "\n"
            "Readers\n"
            "  server" + pad + "  no.  address  device     state  owner  done  reservation\n"
            "  " + a + "  0    0,0,0    /dev/scd0  free\n"
            "\n"
            "Recent sessions\n"
            "  server" + pad + "  end                  user  kind  size    result\n"
            "  " + a + "  2026-12-21T06:33:03  bob   S     0.4 MB  OK\n"
            "  " + b + "  2026-12-21T06:33:03  bob   S     0.4 MB  OK\n"
            "\n");

  // As JSON: each server's status under its name, and the one that did not answer with why.
  Result json = run({"status", "--json"}, one.port());
  EXPECT_EQ(json.status, 0) << json.err;
  const JsonValue all = parseJson(json.out);
  ASSERT_EQ(all.items.size(), 3u);
  EXPECT_EQ(all.items[0].find("server")->string(), a);
  // The status sits in the entry in the server's own schema, so the same reader takes it.
  EXPECT_EQ(readServerStatus(*all.items[0].find("status")).writerQueue, 2);
  EXPECT_TRUE(all.items[1].find("status")->isNull());
  EXPECT_THAT(*all.items[1].find("error")->string(), HasSubstr("refused"));
  EXPECT_EQ(readServerStatus(*all.items[2].find("status")).writers.at(0).state, "free");
}

TEST_F(KilnSeveralServers, OneServerStatusAsJsonOrFromItsPageAndNoneAnsweringFails) {
  const std::string json = statusJson({drive(0, "free")}, 0);
  FakeServer current([](FakeServer&) {}, true, {{"/status.json", json}});
  Result printed = run({"status", "--json"}, current.port());
  EXPECT_EQ(printed.status, 0) << printed.err;
  // A single server's status is printed as itself and not inside a list, in writeJson()'s form
  // with a line end.
  EXPECT_EQ(printed.out, writeJson(parseJson(json)) + "\n");

  // A server from before /status.json: its status page as before.
  FakeServer older([](FakeServer&) {}, true,
                   {{"/status.html", "<h2>Writers</h2><table><tr><td>1</td><td>free</td></tr></table>"}});
  Result page = run({"status"}, older.port());
  EXPECT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.out, "Writers\n  1  free\n\n");
  // Checked before the next run, which would add its own request to the list. The page is tried
  // only after the JSON.
  EXPECT_THAT(older.pagesAsked(), ElementsAre("/status.json", "/status.html"));
  // With --json there is no page to fall back on: HTML cannot be given as the server's JSON.
  Result noJson = run({"status", "--json"}, older.port());
  EXPECT_EQ(noJson.status, 1);
  EXPECT_EQ(noJson.err, "kiln: " + at(older.port()) + " shows no /status.json (a server from before it)\n");

  // An answer in a wrong schema is reported as such and not treated like a missing /status.json,
  // which leads to the status page.
  FakeServer wrong([](FakeServer&) {}, true, {{"/status.json", "{\"schema\":\"x\"}"}});
  Result refused = run({"status"}, wrong.port());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "kiln: " + at(wrong.port()) +
                             " does not answer with its status: it answers with another schema\n");

  const int a = downPort(), b = downPort();
  extraEnv["KILN_SERVER"] = at(a) + "," + at(b);
  Result none = run({"status"}, a);
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("kiln: none of the servers answered\n"));
  Result job = run({"blank"}, a);
  EXPECT_EQ(job.status, 1);
  EXPECT_THAT(job.err, HasSubstr("kiln: none of the servers answered (" + at(a) + ", " + at(b) + ")\n"));
}

TEST_F(KilnSeveralServers, TheChosenServerGetsItsOwnAccount) {
  std::filesystem::create_directories(dir / ".config/kiln");
  // Written by the server's script and read after join(); declared before the server because the
  // lambda refers to it.
  std::string login;
  FakeServer busy([](FakeServer&) {}, true, {{"/status.json", statusJson({drive(0, "writing")}, 1)}});
  FakeServer free(
      [&login](FakeServer& s) {
        greet(s);
        // okUntil() returns the line it stopped at, here the login with name and password, and
        // leaves the reply to the script.
        login = okUntil(s, "login");
        s.write("OK\n");
        okUntil(s, "blank");
        s.write("OK blanked\n");
        okUntil(s, "quit");
        s.write("OK\n");
      },
      true, {{"/status.json", statusJson({drive(0, "free")}, 0)}});
  const std::string credentials = dir / ".config/kiln/credentials";
  // The section needs the port, so the file can be written only after the server has started. The
  // shared account is there as the wrong answer: with it the login would read "login shared s".
  std::ofstream(credentials) << "user=shared\npassword=s\n[127.0.0.1:" << free.port()
                             << "]\nuser=bob\npassword=b\n";
  ::chmod(credentials.c_str(), 0600);
  extraEnv["KILN_SERVER"] = at(busy.port()) + "," + at(free.port());
  Result r = run({"blank"}, busy.port());
  free.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(login, "login bob b");
}

}  // namespace
