// Native connections that say nothing: a client silent for idleTimeout between its commands
// is told and closed, one that works or waits in a queue keeps its place, and one address
// holding silent places does not keep a client from another address out.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/DriveDaemonSupport.h"

namespace {

using drivedaemon::Connection;
using drivedaemon::DaemonDrive;
using drivedaemon::joined;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A native connection from the loopback address `source` (127.0.0.2, say: all of 127/8 is
// the loopback's) that has been greeted; its final greeting line in `greeting`.
class SourcedConnection {
 public:
  SourcedConnection(const DaemonProcess& daemon, const char* source) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      throw std::runtime_error(std::string("cannot bind to ") + source);
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(daemon.port()));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      throw std::runtime_error("cannot connect");
    }
    DaemonProcess::sendAll(fd_, "KILN\n");
    greeting = DaemonProcess::readReply(fd_).final;
  }
  ~SourcedConnection() { ::close(fd_); }
  SourcedConnection(const SourcedConnection&) = delete;
  SourcedConnection& operator=(const SourcedConnection&) = delete;
  int fd() const { return fd_; }

  std::string greeting;

 private:
  int fd_ = -1;
};

// Entries of the spool directory that are session directories.
std::vector<std::string> sessionsIn(const std::string& spool) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(spool)) {
    if (std::filesystem::exists(e.path() / "Kilnhost.info")) names.push_back(e.path().filename());
  }
  return names;
}

class IdleClientTest : public DaemonFixture {
 protected:
  void startWith(const std::vector<std::string>& lines) {
    daemon.addConfigLine("logLevel=2");
    for (const std::string& line : lines) daemon.addConfigLine(line);
    daemon.start();
  }
};

// A client that says nothing after its last command hears why and is closed; the temporary
// session it had open goes with it. The first command starts the count again, so the time
// is that of the silence, not of the connection.
TEST_F(IdleClientTest, SilentClientIsToldAndClosedWithItsTemporarySession) {
  startWith({"idleTimeout=1"});
  SourcedConnection c(daemon, "127.0.0.1");
  ASSERT_EQ(c.greeting, "OK connected");
  DaemonProcess::sendAll(c.fd(), "newSession disc\n");
  ASSERT_THAT(DaemonProcess::readReply(c.fd()).final, StartsWith("OK"));
  ASSERT_THAT(sessionsIn(daemon.spoolDir()), ::testing::SizeIs(1));

  bool closed = false;
  const std::string said = DaemonProcess::receiveAll(c.fd(), &closed, std::chrono::seconds(30));
  EXPECT_EQ(said, "ERR idle for 1 seconds\n");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(daemon.waitForOutput("Server::~Server terminated"));
  EXPECT_THAT(sessionsIn(daemon.spoolDir()), IsEmpty());
}

// The only session slot, held by a client that went silent, comes free with its close: the
// client waiting for a session in the queue gets it, and is not closed while it waits.
TEST_F(IdleClientTest, SessionOfASilentClientGoesToTheOneWaitingForIt) {
  startWith({"idleTimeout=1", "maxOpenSessions=1"});
  Connection silent(daemon), waiting(daemon);
  silent.send("newSession one");
  ASSERT_THAT(silent.finalReply(), StartsWith("OK")) << joined(silent.lines);
  waiting.send("newSession two");
  EXPECT_THAT(waiting.finalReply(), StartsWith("OK")) << joined(waiting.lines);
  EXPECT_EQ(silent.finalReply(), "ERR idle for 1 seconds") << joined(silent.lines);
}

// Commands more often than the limit keep the connection, for longer than the limit in
// all; so does a line that comes in pieces, as long as it is done within the limit.
TEST_F(IdleClientTest, ClientThatKeepsSendingIsNotClosed) {
  startWith({"idleTimeout=2"});
  SourcedConnection c(daemon, "127.0.0.1");
  ASSERT_EQ(c.greeting, "OK connected");
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    DaemonProcess::sendAll(c.fd(), i % 2 == 0 ? "no" : "op\n");
    if (i % 2 == 1) {
      ASSERT_THAT(DaemonProcess::readReply(c.fd()).final, StartsWith("OK")) << i;
    }
  }
  EXPECT_THAT(daemon.output(), ::testing::Not(HasSubstr("idle for")));
}

// A client whose command waits in the writer queue (and the one holding the writer while it
// waits for a disc) is not idle: both outlast the limit and answer afterwards.
TEST_F(IdleClientTest, ClientWaitingForTheWriterIsNotClosed) {
  std::optional<DaemonDrive> drive;
  drive.emplace(daemon, 1);
  startWith({"idleTimeout=1", "CDwriters=0,0,0"});
  Connection holder(daemon), queued(daemon);
  holder.send("blank fast");
  ASSERT_EQ(holder.untilLine("HINT writer reserved"), "HINT writer reserved")
      << joined(holder.lines);
  queued.send("blank fast");
  ASSERT_EQ(queued.untilLine("HINT rank 1"), "HINT rank 1") << joined(queued.lines);

  // Past the limit for both.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(queued.drain(std::chrono::milliseconds(100)), "");
  holder.send("noop");
  EXPECT_EQ(holder.finalReply(), "ERR reservation cancelled") << joined(holder.lines);
  EXPECT_EQ(holder.finalReply(), "OK ");
  EXPECT_EQ(queued.untilLine("HINT writer reserved"), "HINT writer reserved")
      << joined(queued.lines);
  EXPECT_THAT(daemon.output(), ::testing::Not(HasSubstr("idle for")));
}

// One address holds every place with silent connections: a client from another address is
// still admitted, at the cost of one of those silent places, which is told why. A newcomer
// from the address that holds them all is refused as before.
TEST_F(IdleClientTest, SilentPlacesOfOneAddressMakeRoomForAnother) {
  startWith({"maxOpenConnections=3"});
  std::vector<std::unique_ptr<SourcedConnection>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<SourcedConnection>(daemon, "127.0.0.2"));
    ASSERT_EQ(silent.back()->greeting, "OK connected") << i;
  }
  SourcedConnection again(daemon, "127.0.0.2");
  EXPECT_EQ(again.greeting, "ERR 3 users (the maximum) are already connected");

  SourcedConnection working(daemon, "127.0.0.1");
  ASSERT_EQ(working.greeting, "OK connected");
  DaemonProcess::sendAll(working.fd(), "noop\n");
  EXPECT_THAT(DaemonProcess::readReply(working.fd()).final, StartsWith("OK"));

  // Exactly one of the silent ones went, the one silent longest, and it was told why.
  bool closed = false;
  EXPECT_EQ(DaemonProcess::receiveAll(silent[0]->fd(), &closed, std::chrono::seconds(30)),
            "ERR closed for a client of another address: this address held 3 of the 3 places\n");
  EXPECT_TRUE(closed);
  for (size_t i = 1; i < silent.size(); ++i) {
    DaemonProcess::sendAll(silent[i]->fd(), "noop\n");
    EXPECT_THAT(DaemonProcess::readReply(silent[i]->fd()).final, StartsWith("OK")) << i;
  }
}

}  // namespace
