// The daemon as a systemd service of Type=notify: with NOTIFY_SOCKET naming a datagram socket
// of the test it says READY=1 once it accepts connections, then its one-line status and the
// watchdog's pings, from its own process; the status follows a writer that writes and shows
// a configuration error; without NOTIFY_SOCKET, or with nobody listening there, it serves as
// before; and a notification never waits for a socket whose queue is full.
#include <sys/socket.h>
#include <sys/un.h>

#include <future>

#include "daemon/BurnDaemonSupport.h"
#include "daemon/Readiness.h"
#include "support/LogCapture.h"
#include "web/StatusSource.h"

namespace burntest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A datagram socket bound at a path, as systemd's notification socket is: each datagram with
// the process id of its sender.
class NotifySocket {
 public:
  struct Message {
    std::string text;
    pid_t sender = 0;
  };

  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof address.sun_path) {
      throw std::runtime_error("no notification socket at " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int one = 1;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
      throw std::runtime_error("cannot bind " + path + ": " + std::strerror(errno));
    }
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

  // The next datagram, or none within `limit`.
  std::optional<Message> next(std::chrono::milliseconds limit) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buffer[4096];
    iovec part{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &header, 0);
    if (n < 0) return std::nullopt;
    Message message{std::string(buffer, static_cast<size_t>(n))};
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred credentials;
        std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
        message.sender = credentials.pid;
      }
    }
    return message;
  }
  // Datagrams until one whose text starts with `prefix` and contains `text` (that one
  // included) or `limit` has passed; all of them, in order.
  std::vector<Message> until(const std::string& prefix, const std::string& text,
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::vector<Message> seen;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::optional<Message> m = next(std::chrono::milliseconds(200));
      if (!m) continue;
      seen.push_back(*m);
      if (m->text.rfind(prefix, 0) == 0 && m->text.find(text) != std::string::npos) break;
    }
    return seen;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

std::string texts(const std::vector<NotifySocket::Message>& messages) {
  std::string out;
  for (const auto& m : messages) out += "[" + m.text + "] from " + std::to_string(m.sender) + "\n";
  return out;
}

class ReadinessDaemonTest : public BurnDaemonTest {
 protected:
  // The environment systemd gives a Type=notify service with WatchdogSec=2: WATCHDOG_PID is
  // the service's own pid, which only the shell that execs the daemon knows.
  void asService() {
    daemon.setEnv("NOTIFY_SOCKET=" + notify.path());
    daemon.setEnv("WATCHDOG_USEC=2000000");
    daemon.setLauncher({"/bin/sh", "-c", "WATCHDOG_PID=$$; export WATCHDOG_PID; exec \"$0\" \"$@\""});
  }
  void TearDown() override {
    if (burner_.joinable()) burner_.join();
    client_.reset();
    BurnDaemonTest::TearDown();
  }

  NotifySocket notify{daemon.path("notify")};
  std::unique_ptr<NativeClient> client_;
  std::thread burner_;
  std::string result_;
};

TEST_F(ReadinessDaemonTest, ReadyOnceItAcceptsThenItsStatusAndTheWatchdogsPings) {
  asService();
  writeFile(daemon.configDir() + "/accounts", "");
  daemon.writeConfig();
  daemon.launch({"--fg", "--stdout"}, {"KilnhostBindRetry=20:100"});

  // The first message is READY=1, and the daemon accepts connections by then: its port
  // listens and its signal handlers, the last step before the accept loop, are installed.
  std::optional<NotifySocket::Message> first = notify.next(std::chrono::seconds(30));
  ASSERT_TRUE(first) << "no notification\n" << daemon.stderrText() << daemon.output();
  const bool listening = DaemonProcess::isListening(daemon.port());
  const bool handlers = DaemonProcess::handlersInstalled(daemon.pid());
  EXPECT_EQ(first->text, "READY=1");
  EXPECT_TRUE(listening && handlers) << "READY=1 before the daemon accepts connections";
  EXPECT_EQ(first->sender, daemon.pid()) << "systemd's NotifyAccess=main takes the main pid only";
  daemon.client();
  EXPECT_TRUE(daemon.greeting().ok) << daemon.greeting().text;

  // Then the status, once while it stays the same, and the watchdog's pings again and again.
  std::vector<NotifySocket::Message> later;
  int pings = 0;
  while (pings < 3) {
    std::optional<NotifySocket::Message> m = notify.next(std::chrono::seconds(20));
    ASSERT_TRUE(m) << "the pings stopped after " << pings << "\n" << texts(later);
    later.push_back(*m);
    if (m->text == "WATCHDOG=1") ++pings;
  }
  ASSERT_GE(later.size(), 1u);
  EXPECT_EQ(later[0].text, "STATUS=1 writer, 0 writing, queue 0") << texts(later);
  int statuses = 0;
  for (const auto& m : later) {
    EXPECT_EQ(m.sender, daemon.pid()) << m.text;
    EXPECT_TRUE(m.text == "WATCHDOG=1" || m.text.rfind("STATUS=", 0) == 0) << m.text;
    if (m.text.rfind("STATUS=", 0) == 0) ++statuses;
  }
  EXPECT_EQ(statuses, 1) << texts(later);
}

TEST_F(ReadinessDaemonTest, TheStatusFollowsAWriterThatWrites) {
  asService();
  startBurnDaemon();
  std::vector<NotifySocket::Message> idle =
      notify.until("STATUS=", "1 writer, 0 writing, queue 0");
  ASSERT_FALSE(idle.empty());
  EXPECT_EQ(idle.front().text, "READY=1") << texts(idle);
  ASSERT_EQ(idle.back().text, "STATUS=1 writer, 0 writing, queue 0") << texts(idle);

  // A burn at the drive's own pace: the writer counts as writing until it is free again.
  vdrive("set pace 1");
  client_ = sessionWith({{"big.bin", std::string(std::size_t{4} << 20, 'b')}});
  EXPECT_TRUE(client_->command("setSpeed 4").ok);
  burner_ = std::thread([this] { result_ = answer(client_->command("burnSession")); });
  std::vector<NotifySocket::Message> writing = notify.until("STATUS=", "1 writing");
  ASSERT_FALSE(writing.empty());
  EXPECT_EQ(writing.back().text, "STATUS=1 writer, 1 writing, queue 0") << texts(writing);
  std::vector<NotifySocket::Message> done = notify.until("STATUS=", "0 writing");
  burner_.join();
  EXPECT_THAT(result_, StartsWith("OK"));
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back().text, "STATUS=1 writer, 0 writing, queue 0") << texts(done);
}

// The status line from the status page's snapshots: which writer states count as writing,
// the queue, and an error message kept on one line.
class FixedSource : public StatusSource {
 public:
  std::optional<DriveSnapshot> writer(int index) const override {
    if (index >= static_cast<int>(states.size())) return std::nullopt;
    DriveSnapshot s;
    s.state = states[static_cast<size_t>(index)];
    return s;
  }
  std::optional<DriveSnapshot> reader(int) const override { return std::nullopt; }
  int liveConnections() const override { return 0; }
  std::optional<StoreSnapshot> store() const override { return std::nullopt; }
  void initServer() override {}
  ActivitySnapshot activity() const override {
    ActivitySnapshot a;
    a.writerQueue = queue;
    return a;
  }
  std::vector<DriveState> states;
  int queue = 0;
};

TEST(ReadinessSummaryTest, CountsTheWritersInAJobAndKeepsAnErrorOnOneLine) {
  using S = DriveState;
  struct Case {
    std::vector<DriveState> states;
    int writerCount;
    int queue;
    const char* expected;
  };
  const Case cases[] = {
      {{S::Free}, 1, 0, "1 writer, 0 writing, queue 0"},
      {{S::Reserved, S::Blanking, S::CreatingImage, S::Writing, S::Fixating, S::Verifying}, 6, 3,
       "6 writers, 5 writing, queue 3"},
      // Records only for the configured writers count; no records (no drives yet) is none.
      {{S::Writing, S::Writing}, 1, 0, "1 writer, 1 writing, queue 0"},
      {{}, 2, 0, "2 writers, 0 writing, queue 0"},
  };
  for (const Case& c : cases) {
    FixedSource source;
    source.states = c.states;
    source.queue = c.queue;
    EXPECT_EQ(Readiness::summary(&source, c.writerCount, std::nullopt), c.expected);
  }
  EXPECT_EQ(Readiness::summary(nullptr, 2, std::nullopt), "2 writers, 0 writing, queue 0");
  FixedSource writing;
  writing.states = {S::Writing};
  EXPECT_EQ(Readiness::summary(&writing, 1, Exception(String("Cannot find x.\nREADY=1\tnow"))),
            "configuration error: Cannot find x. READY=1 now");
}

// A configuration in error still serves (clients and the status page are told): the daemon
// is ready, and its status is the error.
// A notification socket whose reader has stopped reading: its queue fills, and a
// notification then is dropped instead of waiting for room (the accept loop sends them).
// Once there is room again, notifications arrive as before.
TEST(ReadinessSocketTest, AFullQueueDropsTheNotificationInsteadOfWaiting) {
  LogCapture log;
  NotifySocket notify(log.dir() / "notify");
  // Fill the reader's queue from sockets of our own, until a fresh one finds no room (one
  // sender alone may run out of its own buffer first).
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, notify.path().c_str(), notify.path().size() + 1);
  std::vector<int> fillers;
  int queued = 0;
  for (bool room = true; room && fillers.size() < 100;) {
    fillers.push_back(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    room = false;
    while (::send(fillers.back(), "X", 1, MSG_DONTWAIT) == 1) {
      ++queued;
      room = true;
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
  }
  ASSERT_GT(queued, 0);

  // The socket stays named in the environment while the notifications go out, as it does
  // in the daemon.
  ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("NOTIFY_SOCKET"); }
  } unset;
  Readiness readiness(&log.log());
  ASSERT_TRUE(readiness.enabled());
  auto sent = std::async(std::launch::async, [&] {
    readiness.ready();
    readiness.status("1 writer, 0 writing, queue 0");
  });
  const bool returned = sent.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Whatever happened, empty the queue so that a send still waiting comes back.
  std::vector<std::string> received;
  while (std::optional<NotifySocket::Message> m = notify.next(std::chrono::milliseconds(0))) {
    received.push_back(m->text);
  }
  sent.wait();
  EXPECT_TRUE(returned) << "the notification waited for room in the queue";
  EXPECT_EQ(received, std::vector<std::string>(static_cast<size_t>(queued), "X"));
  EXPECT_THAT(log.text(), HasSubstr("systemd's notification socket is full"));

  readiness.status("1 writer, 1 writing, queue 0");
  std::optional<NotifySocket::Message> next = notify.next(std::chrono::seconds(20));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->text, "STATUS=1 writer, 1 writing, queue 0");
  for (int fd : fillers) ::close(fd);
}

TEST_F(ReadinessDaemonTest, AConfigurationErrorIsTheStatus) {
  asService();
  startDaemon({"cdrecordPath=/nonexistent/cdrecord"});
  std::vector<NotifySocket::Message> seen = notify.until("STATUS=", "");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().text, "READY=1") << texts(seen);
  EXPECT_EQ(seen.back().text, "STATUS=configuration error: Cannot find /nonexistent/cdrecord-dummy.")
      << texts(seen) << daemon.output();
}

// A watchdog meant for another process (WATCHDOG_PID) is not this daemon's to ping.
TEST_F(ReadinessDaemonTest, AWatchdogOfAnotherProcessIsNotPinged) {
  daemon.setEnv("NOTIFY_SOCKET=" + notify.path());
  daemon.setEnv("WATCHDOG_USEC=2000000");
  daemon.setEnv("WATCHDOG_PID=1");
  startDaemon();
  std::vector<NotifySocket::Message> seen = notify.until("STATUS=", "");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().text, "READY=1") << texts(seen);
  // Longer than two of the watchdog's intervals.
  std::vector<NotifySocket::Message> after = notify.until("WATCHDOG=1", "", std::chrono::seconds(5));
  for (const auto& m : after) EXPECT_NE(m.text, "WATCHDOG=1");
}

// Without NOTIFY_SOCKET the daemon tells nobody anything, also with a watchdog's variables;
// with a NOTIFY_SOCKET where nobody listens (systemd gone) it serves as well.
TEST_F(ReadinessDaemonTest, WithoutSystemdListeningItServesAsBefore) {
  struct Case {
    const char* name;
    bool socketVariable;
  };
  for (const Case& c : {Case{"without NOTIFY_SOCKET", false}, Case{"nobody at NOTIFY_SOCKET", true}}) {
    SCOPED_TRACE(c.name);
    daemon.setEnv("WATCHDOG_USEC=2000000");
    daemon.setLauncher({"/bin/sh", "-c", "WATCHDOG_PID=$$; export WATCHDOG_PID; exec \"$0\" \"$@\""});
    if (c.socketVariable) daemon.setEnv("NOTIFY_SOCKET=" + daemon.path("nobody"));
    startDaemon();
    auto client = anonymous();
    EXPECT_TRUE(client->command("noop").ok);
    // Longer than two of the watchdog's intervals.
    std::optional<NotifySocket::Message> m = notify.next(std::chrono::seconds(5));
    EXPECT_FALSE(m) << m->text;
    EXPECT_TRUE(client->command("noop").ok);
    client.reset();
    daemon.stop();
  }
}

}  // namespace
}  // namespace burntest
