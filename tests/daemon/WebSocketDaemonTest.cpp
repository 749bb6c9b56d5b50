// The browser client's side of the daemon over TCP: the WebSocket on the main port (its
// handshake and Origin rule, the command protocol over frames, an upload burnt on the
// virtual drive, the close codes, the limit of connections, the handshake's deadline) and
// the client page's files with their policy, types and language.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/BurnDaemonSupport.h"
#include "daemon/WebSocketClient.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

class WebSocketDaemonTest : public burntest::BurnDaemonTest {
 protected:
  std::string host() const { return "127.0.0.1:" + std::to_string(daemon.port()); }

  /// A WebSocket opened with `extraHeaders` in its handshake, greeted, or nullptr (with a
  /// failure) when the handshake was not answered with 101.
  std::unique_ptr<WebSocketClient> openSocket(const std::string& extraHeaders = "") {
    auto ws = std::make_unique<WebSocketClient>(daemon);
    const std::string answer = ws->open(WebSocketClient::handshake(host(), extraHeaders));
    if (answer.rfind("HTTP/1.1 101 ", 0) != 0) {
      ADD_FAILURE() << answer;
      return nullptr;
    }
    EXPECT_THAT(answer, HasSubstr("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"));
    return ws;
  }

  /// The status line of the answer to a handshake with `extraHeaders`.
  std::string handshakeStatus(const std::string& extraHeaders) {
    WebSocketClient ws(daemon);
    const std::string answer = ws.open(WebSocketClient::handshake(host(), extraHeaders));
    return answer.substr(0, answer.find("\r\n"));
  }

  /// The whole answer to a GET of `uri` with `headers`.
  std::string get(const std::string& uri, const std::string& headers = "") {
    const int fd = daemon.rawConnect();
    DaemonProcess::sendAll(fd, "GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
    std::string answer = DaemonProcess::receiveAll(fd);
    ::close(fd);
    return answer;
  }
};

TEST_F(WebSocketDaemonTest, SpeaksTheCommandProtocolOverFrames) {
  startDaemon({"anonymousUse=true"});
  auto ws = openSocket();
  ASSERT_TRUE(ws);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(ws->descriptor(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  // Greeted at once, a line a frame, as a native client that stayed silent.
  std::vector<std::string> greeting = ws->greeting();
  ASSERT_FALSE(greeting.empty());
  EXPECT_THAT(greeting.front(), StartsWith("INFO Kilnhost "));
  EXPECT_THAT(greeting, Contains("HINT anonymousUse"));
  EXPECT_EQ(greeting.back(), "OK connected");

  EXPECT_EQ(ws->command("setProtocol 5"), "OK ");
  // Two lines in one frame, the last without its line feed: two replies.
  ws->send(0x1, "noop\nsystem Linux");
  EXPECT_THAT(ws->reply(), ElementsAre("OK "));
  EXPECT_THAT(ws->reply(), ElementsAre("OK "));
  // A line in fragments with a ping between them, answered at once.
  ws->send(0x1, "no", false);
  ws->send(0x9, "are you there");
  ws->send(0x0, "op");
  WebSocketClient::Frame pong = ws->next();
  EXPECT_EQ(pong.opcode, 0xA);
  EXPECT_EQ(pong.payload, "are you there");
  EXPECT_THAT(ws->reply(), ElementsAre("OK "));
  EXPECT_THAT(ws->command("bogus"), StartsWith("ERR unknown command"));

  // The interpreter ends the connection: close 1000, unmasked, then the end.
  EXPECT_EQ(ws->command("quit"), "OK ");
  WebSocketClient::Frame close = ws->next();
  EXPECT_EQ(close.opcode, 0x8);
  EXPECT_EQ(close.closeCode(), 1000);
  EXPECT_FALSE(close.masked);
  ws->send(0x8, std::string("\x03\xe8", 2));
  EXPECT_EQ(ws->next().opcode, -1);

  // The interpreter saw the browser's own address and port.
  EXPECT_THAT(
      daemon.output(),
      HasSubstr("peerName <127.0.0.1> port = " + std::to_string(ntohs(local.sin_port)) + "\n"));
  EXPECT_THAT(daemon.output(), HasSubstr("connection terminated by client"));
}

TEST_F(WebSocketDaemonTest, ALineThatIsNotUtf8GoesAsABinaryFrame) {
  // The administrator's greeting in Latin-1.
  writeFile(daemon.configDir() + "/greeting", "Willkommen, caf\xe9!\nWelcome.\n");
  startDaemon({"anonymousUse=true"});
  auto ws = openSocket();
  ASSERT_TRUE(ws);
  std::vector<std::pair<int, std::string>> frames;
  for (;;) {
    WebSocketClient::Frame f = ws->next();
    ASSERT_NE(f.opcode, -1) << "the greeting did not end";
    frames.emplace_back(f.opcode, f.payload);
    if (f.payload == "OK connected") break;
  }
  EXPECT_THAT(frames, Contains(std::make_pair(0x2, std::string("INFO Willkommen, caf\xe9!"))));
  EXPECT_THAT(frames, Contains(std::make_pair(0x1, std::string("INFO Welcome."))));
}

TEST_F(WebSocketDaemonTest, APageClosedWhileWritingLeavesTheBurnToFinish) {
  startBurnDaemon({"anonymousUse=true"});
  vdrive("set pace 1");
  auto ws = openSocket();
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->greeting().back(), "OK connected");
  ASSERT_EQ(ws->command("setProtocol 5"), "OK ");
  ASSERT_EQ(ws->command("newSession gone"), "OK ");
  ASSERT_THAT(ws->command("setRockRidge"), StartsWith("OK"));
  const std::string data(1024 * 1024, 'g');
  ASSERT_EQ(ws->command("putFile g.bin " + std::to_string(data.size()) + " 644 0", data),
            "OK file stored");
  ASSERT_EQ(ws->command("setSpeed 24"), "OK ");
  ws->send(0x1, "burnSession");
  // The page goes as soon as the writing has begun, without a close.
  for (;;) {
    WebSocketClient::Frame f = ws->next(std::chrono::seconds(30));
    ASSERT_EQ(f.opcode, 0x1) << daemon.output();
    ASSERT_THAT(f.payload, Not(StartsWith("OK"))) << "the burn ended before the page left";
    if (f.payload == "HINT cdrecord started") break;
  }
  ws.reset();
  ASSERT_TRUE(waitForDiscs(1)) << daemon.output();
  EXPECT_TRUE(isoFile(discs()[0], "/g.bin") == data);
  ASSERT_TRUE(daemon.waitForOutput("Server::~Server terminated", std::chrono::seconds(30)));
  EXPECT_THAT(daemon.output(), HasSubstr("cdrecord success"));
  EXPECT_THAT(daemon.output(), HasSubstr("WebSocket: the client left without a close"));
}

TEST_F(WebSocketDaemonTest, TheStatusPageLinksToTheClientInBothLanguages) {
  std::filesystem::copy(
      KILN_SHARE_DIR, daemon.configDir(),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  startDaemon();
  EXPECT_THAT(get("/status.html"), HasSubstr("<a href=\"/Pyrecraft/\">Write a disc</a>"));
  EXPECT_THAT(get("/status.html", "Accept-Language: de\r\n"),
              HasSubstr("<a href=\"/Pyrecraft/\">CD/DVD schreiben</a>"));
}

TEST_F(WebSocketDaemonTest, OriginDecidesWhoMayOpenIt) {
  startDaemon({"anonymousUse=true"});
  EXPECT_EQ(handshakeStatus(""), "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(handshakeStatus("Origin: http://" + host() + "\r\n"),
            "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(handshakeStatus("Origin: http://evil.example\r\n"), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(handshakeStatus("Origin: http://localhost:" + std::to_string(daemon.port()) + "\r\n"),
            "HTTP/1.1 403 Forbidden");
  // A refused handshake reached no interpreter.
  EXPECT_THAT(daemon.output(), HasSubstr("\"GET /ws HTTP/1.1\" 403 0"));

  // The page of another site gets nothing, however it goes on.
  WebSocketClient ws(daemon);
  ws.open(WebSocketClient::handshake(host(), "Origin: http://evil.example\r\n"));
  ws.sendRaw(WebSocketClient::clientFrame(0x1, "noop\n"));
  EXPECT_EQ(ws.next().opcode, -1);
}

struct Violation {
  const char* name;
  std::string bytes;
  int code;
};

TEST_F(WebSocketDaemonTest, FaultyFramesGetTheirCloseCodes) {
  startDaemon({"anonymousUse=true"});
  // A header that announces one byte more than a frame may carry; its payload never comes.
  const std::string tooBig = std::string("\x82\xff", 2) +
                             std::string("\x00\x00\x00\x00\x00\x10\x00\x01", 8) +
                             std::string("abcd");
  const std::vector<Violation> cases = {
      {"a frame over 1 MiB", tooBig, 1009},
      {"text that is not UTF-8", WebSocketClient::clientFrame(0x1, "mkdir caf\xe9\n"), 1007},
      {"an unmasked frame", WebSocketClient::clientFrame(0x1, "noop\n", true, false), 1002},
      {"a continuation out of a message", WebSocketClient::clientFrame(0x0, "noop\n"), 1002},
  };
  for (const Violation& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = openSocket();
    ASSERT_TRUE(ws);
    ASSERT_EQ(ws->greeting().back(), "OK connected");
    ws->sendRaw(c.bytes);
    WebSocketClient::Frame close = ws->next();
    EXPECT_EQ(close.opcode, 0x8);
    EXPECT_EQ(close.closeCode(), c.code);
    // The close answered, the connection ends; nothing of the frame reached the interpreter.
    ws->send(0x8, close.payload);
    EXPECT_EQ(ws->next().opcode, -1);
  }
  EXPECT_THAT(daemon.output(), Not(HasSubstr("command: <mkdir")));
  EXPECT_THAT(daemon.output(), Not(HasSubstr("command: <noop>")));
}

TEST_F(WebSocketDaemonTest, AFolderUploadedInPiecesIsBurnt) {
  startBurnDaemon({"anonymousUse=true"});
  auto ws = openSocket("Origin: http://" + host() + "\r\n");
  ASSERT_TRUE(ws);
  ASSERT_EQ(ws->greeting().back(), "OK connected");
  ASSERT_EQ(ws->command("setProtocol 5"), "OK ");

  // An account made and logged into over the socket, the password from its mail.
  const size_t mailsBefore = daemon.mails().size();
  ASSERT_THAT(ws->command("newAccount bob bob@example.org"), StartsWith("OK"));
  ASSERT_EQ(daemon.mails().size(), mailsBefore + 1);
  std::smatch m;
  const std::string body = daemon.mails().back().body;
  ASSERT_TRUE(std::regex_search(body, m, std::regex("Password: ([A-Za-z0-9]+)")));
  ASSERT_EQ(ws->command("login bob " + m[1].str()), "OK LOGIN completed");

  ASSERT_EQ(ws->command("newSession webdisc"), "OK ");
  ASSERT_TRUE(ws->command("setRockRidge").rfind("OK", 0) == 0);
  // A few MB of bytes that tell their places apart, in pieces of 64 KiB and one of a
  // single byte, as a page sends them.
  std::string big(3 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
  const std::string small = "Read me first.\n";
  EXPECT_EQ(
      ws->command("putFile docs/readme.txt " + std::to_string(small.size()) + " 644 0", small, 1),
      "OK file stored");
  EXPECT_EQ(ws->command("putFile big.bin " + std::to_string(big.size()) + " 644 0", big, 64 * 1024),
            "OK file stored");
  EXPECT_EQ(ws->command("burnSession"), "OK cdrecord success")
      << ::testing::PrintToString(ws->lines) << daemon.output();
  EXPECT_THAT(ws->lines, Contains("HINT fixating"));

  ASSERT_EQ(discs().size(), 1u);
  EXPECT_EQ(isoFile(discs()[0], "/docs/readme.txt"), small);
  EXPECT_TRUE(isoFile(discs()[0], "/big.bin") == big);
}

TEST_F(WebSocketDaemonTest, PastTheLimitTheSocketIsRefusedAsANativeClientIs) {
  startDaemon({"anonymousUse=true", "maxOpenConnections=1"});
  auto native = daemon.client();
  ASSERT_TRUE(daemon.greeting().ok);
  auto ws = openSocket();
  ASSERT_TRUE(ws);
  const std::vector<std::string> greeting = ws->greeting();
  ASSERT_FALSE(greeting.empty());
  EXPECT_EQ(greeting.back(), "ERR 1 users (the maximum) are already connected");
  WebSocketClient::Frame close = ws->next();
  EXPECT_EQ(close.closeCode(), 1000);

  // Once the native client has gone, a socket comes in.
  native.reset();
  for (int i = 0; i < 50; ++i) {
    auto next = openSocket();
    ASSERT_TRUE(next);
    if (next->greeting().back() == "OK connected") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "no socket admitted after the native client left";
}

TEST_F(WebSocketDaemonTest, AHandshakeNotCompleteInTimeIsClosed) {
  daemon.setEnv("KilnhostRequestMilliseconds=300");
  startDaemon({"anonymousUse=true"});
  WebSocketClient ws(daemon);
  // Everything but the empty line that ends the request.
  std::string partial = WebSocketClient::handshake(host());
  partial.resize(partial.size() - 2);
  bool closed = false;
  ws.sendRaw(partial);
  const std::string answer =
      DaemonProcess::receiveAll(ws.descriptor(), &closed, std::chrono::seconds(5));
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer, "");
  EXPECT_THAT(daemon.output(), HasSubstr("request not complete within 1 seconds"));
}

TEST_F(WebSocketDaemonTest, TheClientPageIsServedWithItsPolicyAndTypes) {
  startDaemon();
  // The page's files as the page engineer lays them out beside the catalogues.
  const std::string dir = daemon.configDir() + "/Pyrecraft";
  std::filesystem::create_directories(dir + "/img");
  std::filesystem::create_directories(dir + "/i18n");
  writeFile(dir + "/index.html", "<!doctype html><title><i18n>x</i18n></title>\n");
  writeFile(dir + "/app.js", "export const a = 1;\n");
  writeFile(dir + "/style.css", "body{}\n");
  writeFile(dir + "/img/logo.svg", "<svg/>\n");
  writeFile(dir + "/img/disc.png", "\x89PNG");
  writeFile(dir + "/i18n/Messages_en.properties", "title=Write a disc\n");
  writeFile(dir + "/i18n/Messages_de.properties", "title=CD/DVD schreiben\n");

  const std::string policy =
      "\r\nContent-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; "
      "img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
      "form-action 'self'; frame-ancestors 'none'\r\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"/Pyrecraft/", "text/html; charset=utf-8"},
      {"/Pyrecraft/index.html", "text/html; charset=utf-8"},
      {"/Pyrecraft/app.js", "text/javascript; charset=utf-8"},
      {"/Pyrecraft/style.css", "text/css; charset=utf-8"},
      {"/Pyrecraft/img/logo.svg", "image/svg+xml"},
      {"/Pyrecraft/img/disc.png", "image/png"},
      {"/Pyrecraft/i18n/Messages_de.properties", "text/plain; charset=utf-8"},
  };
  for (const auto& [uri, type] : files) {
    SCOPED_TRACE(uri);
    const std::string answer = get(uri);
    EXPECT_THAT(answer, StartsWith("HTTP/1.0 200 OK\r\n"));
    EXPECT_THAT(answer, HasSubstr("\r\nContent-Type: " + type + "\r\n"));
    EXPECT_THAT(answer, HasSubstr(policy));
  }
  // The page goes out as it is: no template step fills its markers.
  EXPECT_THAT(get("/Pyrecraft/"), HasSubstr("<title><i18n>x</i18n></title>"));
  // Refused paths stay refused below it.
  EXPECT_THAT(get("/Pyrecraft/../accounts"), StartsWith("HTTP/1.0 404 "));
  EXPECT_THAT(get("/Pyrecraft/missing.js"), StartsWith("HTTP/1.0 404 "));

  const struct {
    std::string acceptLanguage;
    std::string language;
  } languages[] = {
      {"de-DE,de;q=0.9,en;q=0.8", "de"},
      {"en-US,en;q=0.5", "en"},
      {"fr, de;q=0.5", "de"},
      {"fr", "en"},
      {"", "en"},
  };
  for (const auto& l : languages) {
    SCOPED_TRACE(l.acceptLanguage);
    const std::string answer = get(
        "/Pyrecraft/language.json",
        l.acceptLanguage.empty() ? std::string() : "Accept-Language: " + l.acceptLanguage + "\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.0 200 OK\r\n"));
    EXPECT_THAT(answer, HasSubstr("\r\nContent-Type: application/json\r\n"));
    EXPECT_THAT(answer, HasSubstr("\r\nCache-Control: no-store\r\n"));
    EXPECT_THAT(answer, HasSubstr(policy));
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "{\"language\":\"" + l.language + "\"}");
  }
}

}  // namespace
