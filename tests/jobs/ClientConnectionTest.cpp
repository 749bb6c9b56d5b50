// The send deadline of a connection: a client that stops reading makes the connection go
// offline instead of holding up the thread that speaks; one that reads again in time loses
// nothing. And a job's reporter speaks under the connection's rules.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/ClientConnection.h"
#include "jobs/Job.h"
#include "support/LogCapture.h"
#include "support/TcpPair.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A connected pair: the connection's end with a small send buffer, and the client's end.
class SocketPair {
 public:
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair";
      return;
    }
    server_ = fds[0];
    client_ = fds[1];
    int small = 4096;
    ::setsockopt(server_, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(client_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ~SocketPair() {
    if (client_ >= 0) ::close(client_);
  }
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  /// The connection's end; the ClientConnection closes it.
  int server() const { return server_; }
  int client() const { return client_; }

  /// What the client's end holds now, without waiting for more.
  std::string drain() const {
    std::string all;
    char buf[65536];
    for (;;) {
      pollfd ready{client_, POLLIN, 0};
      if (::poll(&ready, 1, 0) <= 0) return all;
      ssize_t n = ::read(client_, buf, sizeof buf);
      if (n <= 0) return all;
      all.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int server_ = -1;
  int client_ = -1;
};

void sendLine(ClientConnection& connection, const char* kind, const std::string& text) {
  connection.toClient(kind, String(text));
}

const std::string kText(200, 'x');

// Nobody reads: the line that does not fit waits for the deadline, then the connection is
// offline and stalled, the log names it and the reason, and nothing more goes out.
TEST(ClientConnectionDeadline, ClientThatReadsNothingMakesTheConnectionGoOffline) {
  LogCapture log(1);
  SocketPair pair;
  ClientConnection connection(pair.server(), log, 200);
  connection.setNumber(7);
  int lines = 0;
  while (!connection.isOffline() && lines < 100000) {
    sendLine(connection, "INFO", kText);
    ++lines;
  }
  ASSERT_TRUE(connection.isOffline());
  EXPECT_TRUE(connection.stalled());
  EXPECT_GT(lines, 1);
  EXPECT_THAT(log.text(),
              HasSubstr("connection 7: the client read nothing for 0.2 s: going on offline"));

  std::string before = pair.drain();
  // Whole lines, then at most a piece of the one that stalled.
  EXPECT_GE(before.size(), static_cast<size_t>(lines - 1) * (kText.size() + 6));
  sendLine(connection, "INFO", "after");
  connection.expectFinalReply();
  connection.OK("done");
  EXPECT_EQ(pair.drain(), "");
}

// A client that pauses for less than the deadline and then reads gets every line whole and
// in order; the connection stays online.
TEST(ClientConnectionDeadline, ClientThatPausesShorterThanTheDeadlineLosesNothing) {
  LogCapture log(1);
  SocketPair pair;
  std::string expected;
  std::string received;
  {
    ClientConnection connection(pair.server(), log, 30000);
    std::thread reader([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(pair.client(), buf, sizeof buf);
        if (n <= 0) return;
        received.append(buf, static_cast<size_t>(n));
      }
    });
    for (int i = 0; i < 2000; ++i) {
      std::string text = std::to_string(i) + " " + kText;
      sendLine(connection, "INFO", text);
      expected += "INFO " + text + "\n";
    }
    EXPECT_FALSE(connection.isOffline());
    EXPECT_FALSE(connection.stalled());
    connection.close();
    reader.join();
  }
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  EXPECT_THAT(log.text(), Not(HasSubstr("going on offline")));
}

// What a pause for a disc being written tells the client: the INFO line at its start, for
// every client; the HINT at its end only from the protocol that knows it.
TEST(ClientConnectionPause, ThePauseIsToldAndItsEndFromProtocolFiveOn) {
  for (int protocol : {1, 4, 5}) {
    SCOPED_TRACE(protocol);
    LogCapture log(1);
    SocketPair pair;
    ClientConnection connection(pair.server(), log, 200);
    connection.setProtocol(protocol);
    connection.pauseBegins();
    connection.pauseEnded();
    EXPECT_EQ(pair.drain(), std::string("INFO paused: the server is writing a disc\n") +
                                (protocol >= 5 ? "HINT resumed\n" : ""));
  }
}

// The wait of a pause ends when the client hangs up, by closing or by a reset, and not for
// the rest of its upload, which stays unread.
TEST(ClientConnectionPause, AHangUpEndsTheWaitAndTheUploadsBytesDoNot) {
  struct Case {
    const char* name;
    bool sendsData;
    bool fillsSocket;  // more than the connection takes in: the close waits behind it
    int protocol;
    bool closes;
    bool lineUnread;  // the client closes with a line of the server unread: a reset
    bool offline;
    bool hangUp;
  };
  const std::vector<Case> cases = {
      {"a client still sending its upload", true, false, 1, false, false, false, false},
      {"a client of protocol 5 still sending", true, true, 5, false, false, false, false},
      {"a client that closed after its bytes", true, false, 1, true, false, false, true},
      {"a client that closed with a line unread", false, false, 1, true, true, false, true},
      {"a client that closed behind a full socket", true, true, 5, true, false, false, true},
      {"an offline connection is not watched", false, false, 1, true, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(1);
    TcpPair pair;
    ClientConnection connection(pair.server, log, 200);
    connection.setProtocol(c.protocol);
    if (c.lineUnread) connection.pauseBegins();
    if (c.offline) connection.goOffline();
    if (c.sendsData) writeAll(pair.peer, std::string(65536, 'd'));
    if (c.fillsSocket) {
      // Until the client's own buffer takes no more: its bytes wait to be sent.
      const std::string piece(65536, 'f');
      while (::send(pair.peer, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
      }
      // What the server sends each wait is read, as a client that follows the pause does.
      if (!c.closes) {
        EXPECT_FALSE(connection.waitForHangUp(std::chrono::milliseconds(50)));
      }
      char line[256];
      pollfd told{pair.peer, POLLIN, 0};
      if (::poll(&told, 1, 0) > 0) {
        EXPECT_GT(::recv(pair.peer, line, sizeof line, 0), 0);
      }
    }
    if (c.closes) {
      if (c.lineUnread) {
        // Let the line arrive before the close, so that the close resets.
        pollfd ready{pair.peer, POLLIN, 0};
        ::poll(&ready, 1, 5000);
      }
      ::close(pair.peer);
      pair.peer = -1;
    }
    const auto wait = std::chrono::milliseconds(c.hangUp ? 30000 : 50);
    EXPECT_EQ(connection.waitForHangUp(wait), c.hangUp);
    if (c.sendsData) {
      char byte = 0;
      EXPECT_EQ(::recv(connection.descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT), 1);
    }
  }
}

// What a job sends through its reporter reaches the client as the connection's own lines: a
// tool's output only once it is shown, the offline reply as the command's final reply, and
// after it nothing at all.
TEST(ClientConnectionReporter, AJobsLinesFollowTheConnectionsRules) {
  LogCapture log(1);
  SocketPair pair;
  ClientConnection connection(pair.server(), log);
  connection.setNumber(3);
  JobReporter reporter(connection);
  EXPECT_EQ(reporter.queueId(), 3);
  connection.expectFinalReply();
  reporter.hint(String("cdrecord started"));
  reporter.info(String("Please insert a CD-R(W)!"));
  reporter.toolLine("CDRECORD", String("hidden"));
  connection.showCdrecord();
  reporter.toolLine("CDRECORD", String("Track 01:   1 of   2 MB written"));
  reporter.toolLine("Kilncheck", String("checked"));
  reporter.tellClient(String("rank 1"));
  EXPECT_FALSE(reporter.isOffline());
  reporter.goOffline();
  EXPECT_TRUE(reporter.isOffline());
  EXPECT_EQ(connection.openCommands(), 0);
  reporter.hint(String("after"));
  reporter.toolLine("CDRECORD", String("after"));
  EXPECT_EQ(pair.drain(),
            "HINT cdrecord started\n"
            "INFO Please insert a CD-R(W)!\n"
            "CDRECORD Track 01:   1 of   2 MB written\n"
            "Kilncheck checked\n"
            "HINT rank 1\n"
            "OK burning offline\n");
}

}  // namespace
