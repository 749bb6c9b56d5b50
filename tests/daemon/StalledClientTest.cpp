// Clients that stop reading in the middle of a burn: the job does not wait for them. Past the
// send deadline the connection goes offline, the disc is written, the statistics record it
// and the connection closes when the job is over; a client that only pauses loses nothing.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>


#include "daemon/BurnDaemonSupport.h"
#include "jobs/ClientConnection.h"

namespace burntest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Names that mkisofs has to shorten, each shortening a line of its own ("Using ... for ..."),
// and short enough for Joliet.
constexpr int kFiles = 2000;
std::string longName(int i) {
  return std::string(50, 'n') + "_" + std::to_string(i) + ".txt";
}

class StalledClientTest : public BurnDaemonTest {
 protected:
  ~StalledClientTest() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // A native connection whose receiving side holds little (a small receive buffer and
  // small segments, so that the daemon's side holds little too: it has not talked much)
  // with a session that links a directory of kFiles files from the export directory.
  void connectWithSession() {
    std::filesystem::create_directories(daemon.exportDir() + "/many");
    for (int i = 0; i < kFiles; ++i) {
      writeFile(daemon.exportDir() + "/many/" + longName(i), "file " + std::to_string(i) + "\n");
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    int small = 1024;
    ASSERT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    int segment = 88;
    ASSERT_EQ(::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(daemon.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    command("KILN", "OK connected");
    command("newSession disc", "OK ");
    command("setRockRidge", "OK ");
    command("linkFile many many", "OK file linked");
  }

  void command(const std::string& line, const std::string& reply) {
    DaemonProcess::sendAll(fd_, line + "\n");
    ASSERT_EQ(DaemonProcess::readReply(fd_).final, reply) << line << "\n" << daemon.output();
  }

  // The burn with the tools' lines shown, at the drive's real pace; nothing is read.
  void startBurnWithoutReading() {
    vdrive("set pace 1");
    command("setSpeed 24", "OK ");
    DaemonProcess::sendAll(fd_, "setShowCdrecord\nsetShowMkisofs\nburnSession\n");
  }

  // Checks the disc in the tray holds the files and the statistics line says OK.
  void expectDiscAndStatistics() {
    ASSERT_TRUE(waitForDiscs(1));
    const std::string disc = discs().at(0);
    EXPECT_EQ(isoFile(disc, "/many/" + longName(kFiles - 1)), "file " + std::to_string(kFiles - 1) + "\n");
    std::vector<std::string> s = words(lastLine("sessions"));
    ASSERT_EQ(s.size(), 8u) << statistics("sessions");
    EXPECT_EQ(s[6], "S");
    EXPECT_EQ(s[7], "OK");
  }

  int fd_ = -1;
};

// The client reads nothing from the burn on: the deadline passes, the log says so, the
// job goes on silently to a written disc and its statistics, and then the daemon closes the
// connection without its final reply.
TEST_F(StalledClientTest, ClientThatStopsReadingDoesNotStopTheBurn) {
  daemon.setEnv(std::string(ClientConnection::kSendDeadlineVariable) + "=1000");
  startBurnDaemon();
  connectWithSession();
  startBurnWithoutReading();

  ASSERT_TRUE(daemon.waitForOutput(": the client read nothing for 1 s: going on offline",
                                   std::chrono::seconds(30)))
      << DaemonProcess::receiveAll(fd_, nullptr, std::chrono::seconds(2)).size();
  expectDiscAndStatistics();
  ASSERT_TRUE(daemon.waitForOutput("Server::~Server terminated", std::chrono::seconds(60)));

  bool closed = false;
  std::string received = DaemonProcess::receiveAll(fd_, &closed);
  EXPECT_TRUE(closed);
  EXPECT_THAT(received, HasSubstr("MKISOFS Using "));
  EXPECT_THAT(received, Not(HasSubstr("OK cdrecord success")));
  EXPECT_THAT(daemon.output(), HasSubstr("cdrecord success"));
}

// A pause shorter than the deadline (the default here) costs nothing: every line of the
// tools arrives, and the final reply.
TEST_F(StalledClientTest, ClientThatPausesGetsEveryLine) {
  startBurnDaemon();
  connectWithSession();
  startBurnWithoutReading();
  std::this_thread::sleep_for(std::chrono::seconds(2));

  std::string received;
  std::string final;
  for (int reply = 0; reply < 3; ++reply) {
    RawReply r = DaemonProcess::readReply(fd_, std::chrono::seconds(60));
    for (const std::string& line : r.lines) received += line + "\n";
    final = r.final;
  }
  EXPECT_EQ(final, "OK cdrecord success") << received.substr(received.size() - std::min<size_t>(received.size(), 2000));
  int shortened = 0;
  for (size_t at = received.find("MKISOFS Using "); at != std::string::npos;
       at = received.find("MKISOFS Using ", at + 1)) {
    ++shortened;
  }
  EXPECT_GE(shortened, kFiles - 1);
  EXPECT_THAT(received, HasSubstr("CDRECORD Fixating..."));
  expectDiscAndStatistics();
  EXPECT_THAT(daemon.output(), Not(HasSubstr("going on offline")));
  DaemonProcess::sendAll(fd_, "noop\n");
  EXPECT_THAT(DaemonProcess::readReply(fd_).final, ::testing::StartsWith("OK"));
}

}  // namespace
}  // namespace burntest
