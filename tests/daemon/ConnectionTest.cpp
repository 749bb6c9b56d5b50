// Connections: which protocol a peer gets, the HTTP layer's answers, malformed requests,
// descriptors and the connection limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/DaemonFixture.h"

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Closes a raw connection at the end of a scope.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

int countDescriptors(pid_t pid) {
  int n = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Descriptors of `pid` above the standard three that a child would inherit.
std::vector<std::string> inheritableDescriptors(pid_t pid) {
  std::vector<std::string> found;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (std::stoi(entry.path().filename().string()) <= 2) continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("flags:", 0) != 0) continue;
      unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
      if ((flags & O_CLOEXEC) == 0) found.push_back(entry.path().filename().string());
    }
  }
  return found;
}

// How often `part` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

class ConnectionTest : public DaemonFixture {
 protected:
  void SetUp() override { daemon.addConfigLine("logLevel=4"); }
};

// The one slow rule: a peer that says nothing gets the command interpreter's greeting after
// the silence, without the web server being involved.
TEST_F(ConnectionTest, SilentPeerGetsGreeting) {
  daemon.start();
  Connection c(daemon.rawConnect());
  RawReply greeting = DaemonProcess::readReply(c.fd(), std::chrono::seconds(60));
  ASSERT_EQ(greeting.final, "OK connected");
  ASSERT_FALSE(greeting.lines.empty());
  EXPECT_EQ(greeting.lines.front(), "INFO Kilnhost 2.5.1");
  EXPECT_THAT(daemon.output(), Not(HasSubstr("HTTPServer::run() start")));

  DaemonProcess::sendAll(c.fd(), "noop\n");
  EXPECT_THAT(DaemonProcess::readReply(c.fd()).final, StartsWith("OK"));
}

// The method word "KILN" in any case hands the connection to the interpreter through the
// web server; whatever followed on the line is dropped, and commands work afterwards.
TEST_F(ConnectionTest, KilnMethodInAnyCaseGetsGreetingThroughWebServer) {
  daemon.start();
  for (const char* first : {"KILN\n", "kiln\n", "Kiln\r\n", "kILn some words\n"}) {
    SCOPED_TRACE(first);
    Connection c(daemon.rawConnect());
    DaemonProcess::sendAll(c.fd(), first);
    RawReply greeting = DaemonProcess::readReply(c.fd());
    EXPECT_EQ(greeting.final, "OK connected");
    DaemonProcess::sendAll(c.fd(), "noop\n");
    EXPECT_THAT(DaemonProcess::readReply(c.fd()).final, StartsWith("OK"));
  }
  EXPECT_THAT(daemon.output(), HasSubstr("HTTPServer::run() start"));
}

// GET and HEAD of a page the web root lacks (this sandbox has no templates) are answered 404,
// other methods 501; the server closes afterwards.
TEST_F(ConnectionTest, HttpMethodsAreAnswered) {
  const struct {
    const char* request;
    const char* statusLine;
    bool body;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n", true},
      {"get /status.html HTTP/1.0\r\nHost: example\r\n\r\n", "HTTP/1.0 404 Not Found\r\n", true},
      {"HEAD / HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n", false},
      {"PUT /x HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented\r\n", true},
      {"DELETE\r\n", "HTTP/1.0 501 Not Implemented\r\n", true},
  };
  daemon.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Connection conn(daemon.rawConnect());
    DaemonProcess::sendAll(conn.fd(), c.request);
    bool closed = false;
    std::string answer = DaemonProcess::receiveAll(conn.fd(), &closed);
    EXPECT_TRUE(closed);
    EXPECT_THAT(answer, StartsWith(c.statusLine));
    EXPECT_THAT(answer, HasSubstr("\r\nServer: Kilnhost/2.5.1\r\n"));
    size_t headerEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    std::string body = answer.substr(headerEnd + 4);
    if (c.body) {
      EXPECT_THAT(body, HasSubstr("<h1>Error "));
    } else {
      EXPECT_EQ(body, "");
    }
    EXPECT_THAT(answer, Not(HasSubstr("connected")));
  }
  EXPECT_THAT(daemon.output(), HasSubstr("127.0.0.1 <GET> </> <HTTP/1.0>"));
}

// A request the parser refuses gets no answer at all: the connection just closes.
TEST_F(ConnectionTest, MalformedRequestClosesWithoutAnswer) {
  const struct {
    const char* request;
    const char* exception;
  } cases[] = {
      {"\r\n", "Exception: method expected"},
      {"GET\r\n", "Exception: URI expected"},
      {"GET /\r\n\r\n", "Exception: protocol expected"},
      {"GET / HTTP/1.0 extra\r\n\r\n", "Exception: EOL expected"},
      {"GET / HTTP/1.0\r\nHost\r\n\r\n", "Exception: : expected"},
  };
  daemon.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Connection conn(daemon.rawConnect());
    DaemonProcess::sendAll(conn.fd(), c.request);
    bool closed = false;
    EXPECT_EQ(DaemonProcess::receiveAll(conn.fd(), &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(daemon.waitForOutput(std::string(" L1 ") + c.exception + "\n"));
  }
}

// A peer that connects and closes without a word (a port probe, a browser's pre-connect, a
// reset) is no malformed request: only a debug record tells of it, never an error.
TEST_F(ConnectionTest, PeerThatClosesWithoutAWordIsNoError) {
  daemon.addConfigLine("debug=threads");
  daemon.start();
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    const int fd = daemon.rawConnect();
    if (reset) {
      linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    ::close(fd);
  }
  // Both peers' records, within a bound that only a fault reaches.
  const std::string record = "closed before sending anything";
  for (int i = 0; i < 400 && occurrences(daemon.output(), record) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(occurrences(daemon.output(), record), 2u) << daemon.output();
  EXPECT_THAT(daemon.output(), Not(HasSubstr("method expected")));
  EXPECT_THAT(daemon.output(), Not(HasSubstr("Exception:")));
}

// Every way a connection can end gives its descriptor back.
TEST_F(ConnectionTest, ConnectionsDoNotLeakDescriptors) {
  daemon.start();
  // One connection first, so that whatever the first one sets up once is in place; the
  // count is taken once it has ended.
  daemon.client()->command("quit");
  ASSERT_TRUE(daemon.greeting().ok);
  ASSERT_TRUE(daemon.waitForOutput("Server::~Server terminated"));
  const int before = countDescriptors(daemon.pid());
  const auto settled = [&](int expected) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (countDescriptors(daemon.pid()) != expected && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return countDescriptors(daemon.pid());
  };

  for (int i = 0; i < 50; ++i) {
    switch (i % 4) {
      case 0: {  // web request
        Connection c(daemon.rawConnect());
        DaemonProcess::sendAll(c.fd(), "GET / HTTP/1.0\r\n\r\n");
        DaemonProcess::receiveAll(c.fd());
        break;
      }
      case 1: {  // native client that quits
        auto client = daemon.client();
        ASSERT_TRUE(daemon.greeting().ok);
        client->command("quit");
        break;
      }
      case 2: {  // native client that just goes away
        auto client = daemon.client();
        ASSERT_TRUE(daemon.greeting().ok);
        break;
      }
      default: {  // malformed request
        Connection c(daemon.rawConnect());
        DaemonProcess::sendAll(c.fd(), "GET\r\n");
        DaemonProcess::receiveAll(c.fd());
      }
    }
  }
  EXPECT_EQ(settled(before), before);
}

// While connections are open in every stage (waiting for the first byte, in the
// interpreter), no descriptor of the daemon would pass to a child program.
TEST_F(ConnectionTest, EveryDescriptorIsCloseOnExec) {
  daemon.start();
  auto client = daemon.client();
  ASSERT_TRUE(daemon.greeting().ok);
  Connection silent(daemon.rawConnect());
  ASSERT_TRUE(daemon.waitForOutput("Connection 2 accepted"));
  EXPECT_GE(countDescriptors(daemon.pid()), 6);
  EXPECT_THAT(inheritableDescriptors(daemon.pid()), ::testing::IsEmpty());
}

// With room for two, a third client is greeted with the refusal and disconnected; once one
// of the two has left, a new client is admitted again.
TEST_F(ConnectionTest, ConnectionLimitRefusesTheOneTooMany) {
  daemon.addConfigLine("maxOpenConnections=2");
  daemon.start();
  auto first = daemon.client();
  ASSERT_TRUE(daemon.greeting().ok);
  auto second = daemon.client();
  ASSERT_TRUE(daemon.greeting().ok);

  auto third = daemon.client();
  EXPECT_FALSE(daemon.greeting().ok);
  EXPECT_EQ(daemon.greeting().text, "2 users (the maximum) are already connected");
  EXPECT_ANY_THROW(third->command("noop"));

  first->command("quit");
  first.reset();
  // The interpreter of the first one counts itself out as it ends, shortly after "quit".
  bool admitted = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!admitted && std::chrono::steady_clock::now() < end) {
    auto next = daemon.client();
    admitted = daemon.greeting().ok;
    if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(admitted);
  EXPECT_TRUE(second->command("noop").ok);
}
