// The reply rules: one final reply per command, line cuts, suppressed kinds, quiet mode,
// and how a waiting queue sees the connection.
#include <sys/socket.h>

#include <functional>

#include <gmock/gmock.h>

#include "ServerFixture.h"

namespace servertest {
namespace {

using ::testing::HasSubstr;

// Calls the reply methods of a connection directly and compares what reaches the client with the
// expected text, then looks at the connection as the queues and the jobs do. The count
// openCommands says how many final replies are still owed: OK or ERR takes one off, and at 0 a
// further one is dropped and logged. Info lines leave the count alone, and in quiet mode even OK
// does. Tests that compare sent text read the greeting away first.
struct ReplyCase {
  const char* name;
  std::function<void(ClientConnection&)> act;
  std::string sent;
  int openCommandsAfter;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class Replies : public ServerTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, Send) {
  Connection connection(config(), log);
  connection.received();
  Server& server = *connection.server;
  // Stands for one command read and not yet answered; at 0 the OK and ERR cases would send
  // nothing.
  inspect(server).openCommands() = 1;
  GetParam().act(inspect(server).connection());
  EXPECT_EQ(connection.received(), GetParam().sent);
  EXPECT_EQ(inspect(server).openCommands(), GetParam().openCommandsAfter);
}

// Longer than the 8191 characters at which a reply's text is cut. The keyword, the blank and the
// line feed come on top, so the OK line is 3 + 8191 + 1 = 8195 bytes.
const std::string kLong(10000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Rules, Replies,
    ::testing::Values(
        ReplyCase{"okFormats", [](ClientConnection& s) { s.OK("%d of %s", 3, "four"); },
                  "OK 3 of four\n", 0},
        ReplyCase{"errFormats", [](ClientConnection& s) { s.ERR("%s", "bad"); }, "ERR bad\n", 0},
        ReplyCase{"finalCutAtLineFeed", [](ClientConnection& s) { s.OK("a\nb"); }, "OK a\n", 0},
        ReplyCase{"onlyOneFinalReply",
                  [](ClientConnection& s) {
                    // Uses up the one reply owed, so the ERR after it finds the count at 0 and is
                    // dropped.
                    s.OK("first");
                    s.ERR("second");
                  },
                  "OK first\n", 0},
        ReplyCase{"finalCutAt8191", [](ClientConnection& s) { s.OK("%s", kLong.c_str()); },
                  "OK " + std::string(8191, 'x') + "\n", 0},
        ReplyCase{"infoLinesOwingNothing",
                  [](ClientConnection& s) {
                    s.reply("HINT", "percentDone %d", 50);
                    // reply cuts its text at the line feed and sends the rest, whereas toClient
                    // drops such a text whole.
                    s.reply("Kilncheck", "x\ny");
                    s.toClient("INFO", String("ready"));
                  },
                  "HINT percentDone 50\nKilncheck x\nINFO ready\n", 1},
        ReplyCase{"replyCutAt8191",
                  [](ClientConnection& s) { s.reply("INFO", "%s", kLong.c_str()); },
                  "INFO " + std::string(8191, 'x') + "\n", 1},
        ReplyCase{"toolLinesOnlyWhenShown",
                  [](ClientConnection& s) {
                    // Both kinds of tool lines start hidden, and showing one leaves the other
                    // hidden.
                    s.reply("CDRECORD", "hidden");
                    s.toClient("MKISOFS", String("hidden"));
                    s.showCdrecord();
                    s.reply("CDRECORD", "shown");
                    s.reply("MKISOFS", "hidden");
                    s.showMkisofs();
                    s.toClient("MKISOFS", String("shown"));
                  },
                  "CDRECORD shown\nMKISOFS shown\n", 1},
        ReplyCase{"toClientDropsTextWithLineFeed",
                  [](ClientConnection& s) { s.toClient("INFO", String("a\nb")); }, "", 1},
        ReplyCase{"quietSendsNothing",
                  [](ClientConnection& s) {
                    s.goOffline();
                    s.reply("INFO", "x");
                    s.toClient("HINT", String("y"));
                    // Nothing is sent and the command stays owed, hence the count of 1 afterwards.
                    s.OK("done");
                  },
                  "", 1}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST_F(ServerTest, DroppedRepliesAreLogged) {
  Connection connection(config(), log);
  connection.received();
  // No command was read, so the count is 0 and this OK goes to the log instead of the client.
  inspect(*connection.server).connection().OK("nothing owed");
  inspect(*connection.server).connection().toClient("INFO", String("two\nlines"));
  EXPECT_EQ(connection.received(), "");
  std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("error: openCommands = 0"));
  EXPECT_THAT(text, HasSubstr("Server::toClient: str contains \\n"));
}

TEST_F(ServerTest, RepliesToAVanishedClientDoNotKill) {
  Connection connection(config(), log);
  ::close(connection.client);
  // Keeps the destructor from closing the descriptor a second time, when its number might already
  // belong to another file.
  connection.client = -1;
  inspect(*connection.server).openCommands() = 1;
  // Writing to a socket whose other end is closed raises SIGPIPE by default, which would end the
  // whole test program.
  inspect(*connection.server).connection().reply("INFO", "into the void");
  inspect(*connection.server).connection().OK("still alive");
  // The final reply counts as given even though nobody could receive it.
  EXPECT_EQ(inspect(*connection.server).openCommands(), 0);
}

TEST_F(ServerTest, QueueSeesTheConnection) {
  Connection connection(config(), log);
  connection.received();
  // What the queues and the jobs wait with.
  JobReporter& server = inspect(*connection.server).jobReporter();
  EXPECT_EQ(server.queueId(), inspect(*connection.server).connectionNumber());
  server.tellClient(String("position 2"));
  EXPECT_EQ(connection.received(), "HINT position 2\n");

  EXPECT_FALSE(server.waitForCancel(0)) << "a silent client";
  // Sent by hand because talk would also shut the sending side and run the command loop, leaving
  // no input waiting.
  ASSERT_EQ(::send(connection.client, "noop\n", 5, 0), 5);
  inspect(*connection.server).quiet() = true;
  EXPECT_FALSE(server.waitForCancel(0)) << "an offline client cannot cancel";
  // The same unread line cancels as soon as the connection is no longer quiet.
  inspect(*connection.server).quiet() = false;
  EXPECT_TRUE(server.waitForCancel(0));
  EXPECT_TRUE(server.waitForCancel(0)) << "the input stays unread";
  // The line that cancelled is the next command.
  EXPECT_EQ(connection.talk(""), "OK \n");
}

TEST_F(ServerTest, InputAlreadyBufferedCancelsAWait) {
  Connection connection(config(), log);
  connection.received();
  // Both lines go in one send, so that a single read can take them together.
  ASSERT_EQ(::send(connection.client, "noop\nnoop\n", 10, 0), 10);
  // Answers the first line alone. The second has left the socket by now, so a wait that looked
  // just at the socket would miss it.
  connection.server->readCommand();
  EXPECT_EQ(connection.received(), "OK \n");
  // The second line was taken into the interpreter's buffer with the first one.
  EXPECT_TRUE(inspect(*connection.server).jobReporter().waitForCancel(0));
}

TEST_F(ServerTest, EndOfInputCancelsAWait) {
  Connection connection(config(), log);
  ::shutdown(connection.client, SHUT_WR);
  // A socket at its end counts as readable although no byte will come, and the wait takes that as
  // a cancel.
  EXPECT_TRUE(inspect(*connection.server).jobReporter().waitForCancel(0));
}

}  // namespace
}  // namespace servertest
