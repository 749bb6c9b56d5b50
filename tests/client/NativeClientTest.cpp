#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FakeServer.h"
#include "TestCertificates.h"
#include "client/NativeClient.h"
#include "core/Exception.h"

namespace {

using testing::ElementsAre;

/// A client whose waits are bounded, so that a fault fails the test instead of hanging it.
class TestClient : public NativeClient {
 public:
  // Counted in seconds. Set on construction, it already covers the wait for the greeting inside
  // connect.
  TestClient() { setTimeout(20); }
};

// Four INFO and HINT lines, then the final line. The client gives back the four as Reply::lines,
// prefix included, and only what follows "OK " as Reply::text.
const char* const kGreeting =
    "INFO Kilnhost 2.5.1\n"
    "HINT defaultSpeed 4\n"
    "HINT maxSpeed 8\n"
    "INFO Welcome to the burner.\n"
    "OK connected\n";

TEST(NativeClient, ConnectAnnouncesProtocolAndReturnsGreeting) {
  FakeServer server([](FakeServer& s) {
    s.received.push_back(s.readLine());
    s.write(kGreeting);
  });
  TestClient client;
  Reply greeting = client.connect("127.0.0.1", server.port());
  server.join();
  EXPECT_THAT(server.received, ElementsAre("KILN"));
  EXPECT_TRUE(greeting.ok);
  EXPECT_EQ(greeting.text, "connected");
  EXPECT_THAT(greeting.lines, ElementsAre("INFO Kilnhost 2.5.1", "HINT defaultSpeed 4",
                                          "HINT maxSpeed 8", "INFO Welcome to the burner."));
}

TEST(NativeClient, RefusedGreetingIsAReplyNotAnError) {
  FakeServer server([](FakeServer& s) {
    s.readLine();
    s.write(
        "INFO Kilnhost 2.5.1\nHINT maxSpeed 8\nERR 2 users (the maximum) are already connected\n");
  });
  TestClient client;
  Reply greeting = client.connect("127.0.0.1", server.port());
  EXPECT_FALSE(greeting.ok);
  EXPECT_EQ(greeting.text, "2 users (the maximum) are already connected");
  EXPECT_EQ(greeting.lines.size(), 2u);
}

// Replies arriving in pieces, several in one piece, and the forms of the final line.
TEST(NativeClient, CommandsCollectTheirReplies) {
  FakeServer server([](FakeServer& s) {
    s.readLine();
    s.trickle(kGreeting);
    for (;;) {
      std::string line = s.readLine();
      // readLine gives "<eof>" once the client has closed; without this exit join would not
      // return.
      if (line == "<eof>") break;
      s.received.push_back(line);
      if (line == "noop") {
        s.write("OK \n");
      } else if (line == "listSessions") {
        // Only a whole first word may end the reply: "HINT OKAY" is an ordinary line, and the bare
        // OK behind it is final even without a text.
        s.trickle("HINT first\nHINT second one\nHINT OKAY\nOK\n");
      } else if (line == "burnSession") {
        // One write carries two final lines. The client has to stop at the OK and keep the ERR
        // line for its next read.
        s.write(
            "INFO please insert a disc\nHINT capacity 1 2 3\nCDRECORD Track 01: 1 of 2\n"
            "HINT fixating\nOK cdrecord success\nERR unexpected extra\n");
      } else if (line == "twice") {
        // Answered already: the ERR that came behind burnSession's OK is this command's.
      } else {
        s.write("ERR unknown command\r\n");
      }
    }
  });
  TestClient client;
  ASSERT_TRUE(client.connect("localhost", server.port()).ok);

  // The order of the rows counts: "twice" gets no answer of its own and takes the ERR line left
  // over from "burnSession", so it has to come right after it.
  const struct {
    const char* command;
    bool ok;
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"noop", true, "", {}},
      {"listSessions", true, "", {"HINT first", "HINT second one", "HINT OKAY"}},
      {"burnSession",
       true,
       "cdrecord success",
       {"INFO please insert a disc", "HINT capacity 1 2 3", "CDRECORD Track 01: 1 of 2",
        "HINT fixating"}},
      {"twice", false, "unexpected extra", {}},
      {"frobnicate a b", false, "unknown command", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Reply reply = client.command(c.command);
    EXPECT_EQ(reply.ok, c.ok);
    EXPECT_EQ(reply.text, c.text);
    EXPECT_EQ(reply.lines, c.lines);
  }
  client.close();
  server.join();
  EXPECT_THAT(server.received,
              ElementsAre("noop", "listSessions", "burnSession", "twice", "frobnicate a b"));
}

// The server sends the final reply only after the client has shown the progress line.
TEST(NativeClient, LineHandlerSeesEachLineAsItComes) {
  std::promise<void> shown;
  std::future<void> wasShown = shown.get_future();
  FakeServer server([&wasShown](FakeServer& s) {
    s.readLine();
    s.write(kGreeting);
    s.readLine();
    s.write("HINT Track 01: 1 of 2\n");
    // A client that held lines back until the reply was complete would not fulfil the promise in
    // time; the script then ends without a final reply, and the test fails instead of hanging.
    if (wasShown.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return;
    s.write("HINT fixating\nOK cdrecord success\n");
  });
  TestClient client;
  ASSERT_TRUE(client.connect("localhost", server.port()).ok);
  std::vector<std::string> seen;
  // Set after connect, so the greeting is not in seen. A second set_value would throw, hence the
  // check for the first line.
  client.setLineHandler([&](const std::string& line) {
    seen.push_back(line);
    if (seen.size() == 1) shown.set_value();
  });
  Reply reply = client.command("burnSession");
  EXPECT_TRUE(reply.ok);
  EXPECT_THAT(seen, ElementsAre("HINT Track 01: 1 of 2", "HINT fixating"));
  EXPECT_EQ(reply.lines, seen);
}

TEST(NativeClient, UploadDataFollowsItsCommandLine) {
  // Data that looks like protocol lines must reach the server as bytes, not as commands.
  const std::string data("line 1\nOK not a reply\n\0\xff", 24);
  // The command line announces 24 bytes and the literal has as many: 7 for its first line, 15 for
  // the second, then a zero byte and 0xff. The explicit length keeps the zero byte from ending the
  // string.
  FakeServer server([&data](FakeServer& s) {
    s.readLine();
    s.write(kGreeting);
    s.received.push_back(s.readLine());
    s.received.push_back(s.readBytes(data.size()));
    s.write("OK file stored\n");
    s.received.push_back(s.readLine());
    // The reads of 3 and 2 bytes add up to the announced 5. Reading by count makes the split
    // independent of how the bytes arrive.
    s.received.push_back(s.readBytes(3));
    s.received.push_back(s.readBytes(2));
    s.write("ERR no open session\n");
  });
  TestClient client;
  client.connect("127.0.0.1", server.port());
  Reply stored = client.command("putFile a.txt 24 644 1700000000", data);
  EXPECT_TRUE(stored.ok);
  EXPECT_EQ(stored.text, "file stored");

  // Streamed in pieces, the reply collected afterwards.
  client.sendBytes("putFileContinue 5\n");
  client.sendBytes("abc");
  client.sendBytes("de");
  Reply refused = client.readReply();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "no open session");
  server.join();
  EXPECT_THAT(server.received, ElementsAre("putFile a.txt 24 644 1700000000", data,
                                           "putFileContinue 5", "abc", "de"));
}

// Trusts every certificate, for the time of a test.
class TrustingAll : public TlsTrust {
 public:
  TrustingAll() {
    setTlsTrust(std::shared_ptr<TlsTrust>(this, [](TlsTrust*) {}));
  }
  ~TrustingAll() override { setTlsTrust(nullptr); }
  std::string caFile() const override { return {}; }
  void judge(const std::string&, const PeerCertificate& certificate) override {
    fingerprint = certificate.fingerprint;
  }
  std::optional<std::string> recordedAsTls(const std::string&) override { return {}; }
  std::string fingerprint;
};

// A server that stops taking an upload says so while the client still sends: the line
// reaches the handler at once, before the send is done. While the handler's state says the
// wait is untimed, the send outlasts the time-out; otherwise the time-out ends it. In the
// clear, where the send blocks, and over TLS, where it waits for room itself.
TEST(NativeClient, AServerThatPausesAnUploadIsHeardWhileTheClientSends) {
  // More than the socket buffers of both ends hold.
  const std::string data(32 << 20, 'u');
  const Certificates certificates;
  ASSERT_TRUE(certificates.ok()) << certificates.log();
  const struct {
    bool untimed;
    bool tls;
  } cases[] = {{true, false}, {false, false}, {true, true}, {false, true}};
  for (const auto& c : cases) {
    const bool untimed = c.untimed;
    const bool tls = c.tls;
    SCOPED_TRACE(std::string(untimed ? "untimed while paused" : "timed") + (tls ? ", TLS" : ""));
    std::optional<TrustingAll> trust;
    if (tls) trust.emplace();
    FakeServer server([&data](FakeServer& s) {
      s.readLine();
      s.write(kGreeting);
      s.received.push_back(s.readLine());
      s.write("INFO paused: the server is writing a disc\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      s.write("HINT resumed\n");
      s.received.push_back(std::to_string(s.readBytes(data.size()).size()));
      s.write("OK file stored\n");
    });
    if (tls) server.useTls(certificates.tls("self"));
    TestClient client;
    client.setTimeout(1);
    bool sending = false;
    bool paused = false;
    std::vector<std::string> heardWhileSending;
    client.setLineHandler([&](const std::string& line) {
      if (sending) heardWhileSending.push_back(line);
      paused = line.rfind("INFO paused", 0) == 0;
    });
    client.setUntimed([&] { return untimed && paused; });
    client.connect("127.0.0.1", server.port());
    EXPECT_EQ(client.isSecure(), tls);
    if (tls) {
      EXPECT_EQ(trust->fingerprint, certificates.fingerprint("self"));
    }
    std::string error;
    Reply reply;
    try {
      client.sendBytes("putFile big " + std::to_string(data.size()) + " 644 1700000000\n");
      sending = true;
      client.sendBytes(data);
      sending = false;
      reply = client.readReply();
    } catch (const Exception& e) {
      error = e.message.str();
    }
    EXPECT_THAT(heardWhileSending, testing::Contains("INFO paused: the server is writing a disc"));
    if (untimed) {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(reply.ok);
      EXPECT_THAT(reply.lines,
                  ElementsAre("INFO paused: the server is writing a disc", "HINT resumed"));
    } else {
      EXPECT_EQ(error, "no answer from 127.0.0.1:" + std::to_string(server.port()) + " within 1 s");
    }
    client.close();
    server.join();
    if (untimed) {
      EXPECT_THAT(server.received,
                  ElementsAre(testing::StartsWith("putFile big "), std::to_string(data.size())));
    }
  }
}

TEST(NativeClient, ConnectionEndingBeforeTheFinalReplyThrows) {
  FakeServer server([](FakeServer& s) {
    s.readLine();
    s.write(kGreeting);
    s.readLine();
    s.write("INFO burning\nHINT percentDone 3");  // and the server goes away
  });
  TestClient client;
  client.connect("127.0.0.1", server.port());
  try {
    client.command("burnSession");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "connection closed by server");
    EXPECT_TRUE(e.is(ErrorKind::ConnectionClosed));
  }
}

TEST(NativeClient, SilentServerTimesOutWhenAsked) {
  FakeServer server([](FakeServer& s) {
    s.readLine();
    // Longer than the client's 1 second, so it is the client that gives up first.
    s.waitForClose(20);  // says nothing until the client gives up
  });
  TestClient client;
  client.setTimeout(1);
  try {
    client.connect("127.0.0.1", server.port());
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(),
              "no answer from 127.0.0.1:" + std::to_string(server.port()) + " within 1 s");
  }
  EXPECT_FALSE(client.isConnected()) << "a connection out of step is closed";
}

TEST(NativeClient, MisuseAndUnreachableServer) {
  TestClient client;
  // Runs one call and returns its error text, or "no exception". On the way it checks the kind in
  // both directions: a "cannot connect to " message must carry CannotConnect, and another message
  // must not.
  const auto messageOf = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const Exception& e) {
      // Only a refused connection is of its kind: kiln explains that one.
      const bool refused = e.message.startsWith("cannot connect to ");
      EXPECT_EQ(e.is(ErrorKind::CannotConnect), refused) << e.message.str();
      return e.message.str();
    }
    return "no exception";
  };
  EXPECT_EQ(messageOf([&] { client.command("noop"); }), "not connected");
  EXPECT_EQ(messageOf([&] { client.sendBytes("x"); }), "not connected");

  // A loopback port that is bound but not listening refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is zero, so the system picks a free one, which getsockname reads back. The
  // socket stays open until the check is done, which keeps the port taken.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  EXPECT_EQ(messageOf([&] { client.connect("127.0.0.1", port); }),
            "cannot connect to 127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(client.isConnected());
  ::close(fd);

  FakeServer server([](FakeServer& s) {
    s.readLine();
    s.write(kGreeting);
    s.received.push_back(s.readLine());
  });
  client.connect("127.0.0.1", server.port());
  EXPECT_EQ(messageOf([&] { client.command("noop\nquit"); }), "command contains a line feed");
  // Ends the script's second readLine, which then stores "<eof>"; a line sent by mistake would
  // stand there instead.
  client.close();
  server.join();
  EXPECT_THAT(server.received, ElementsAre("<eof>")) << "nothing of the refused line was sent";
}

}  // namespace
