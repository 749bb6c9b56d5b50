// Greeting, admission and the end of a connection.
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "ServerFixture.h"
#include "core/Exception.h"
#include "storage/Session.h"
#include "storage/Store.h"
#include "support/TcpPair.h"

namespace servertest {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs interpreters over real sockets and checks what the client receives from the greeting
// through admission or refusal to the end of the connection. A test sets the configuration first,
// since the greeting is built from it, then makes a Connection, which holds the client's end and
// the Server. The text comes from received(), further commands go through talk(), and inspect()
// shows the server's inner state. Interpreters that share one ServerContext share its live count,
// on which the connection limit rests, so the limit tests pass a single context to their
// connections.
struct HintCase {
  const char* name;
  std::map<std::string, std::string> config;
  // Raw text given to configure() beside the map, with its own line feeds; it can hold a key the
  // configuration does not know.
  std::string extraLines;
  // The HINT lines in the order they are sent, between the product line and the greeting text. The
  // order is compared too.
  std::vector<std::string> hints;
};

// googletest finds this by its name and argument types and prints the case's name in a failure
// instead of the struct's bytes.
void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

class GreetingHints : public ServerTest, public ::testing::WithParamInterface<HintCase> {};

TEST_P(GreetingHints, AnnouncesWhatTheConfigurationOffers) {
  const HintCase& c = GetParam();
  // Of the four pieces of this text three are announced: the empty one as "INFO " with nothing
  // after it, while the last, which has no line feed, is left out.
  configure(c.config, c.extraLines, "Welcome.\n\nSecond line\nno line feed at the end");
  Connection connection(config(), log);
  std::vector<std::string> expected = {"INFO Kilnhost 2.5.1"};
  expected.insert(expected.end(), c.hints.begin(), c.hints.end());
  for (const char* line : {"INFO Welcome.", "INFO ", "INFO Second line", "OK connected"}) {
    expected.push_back(line);
  }
  const std::string received = connection.received();
  EXPECT_THAT(linesOf(received), ElementsAreArray(expected));
  EXPECT_FALSE(inspect(*connection.server).closed());
  EXPECT_EQ(inspect(*connection.server).openCommands(), 0);

  // A connection refused before it has an interpreter gets the same greeting, byte for
  // byte, with the refusal in place of the admission.
  const std::string admission = "OK connected\n";
  // Guards the subtraction below: the sizes are unsigned, so a text shorter than the 13 bytes of
  // the admission would wrap to a huge offset and substr would throw.
  ASSERT_GE(received.size(), admission.size());
  ASSERT_EQ(received.substr(received.size() - admission.size()), admission);
  EXPECT_EQ(Server::refusalGreeting(config()),
            received.substr(0, received.size() - admission.size()) + "ERR " +
                std::to_string(config().maxOpenConnections()) +
                " users (the maximum) are already connected\n");
}

// The cases fix when a key leads to a hint. DVDSupport is announced as DVDplusRWSupport and
// MP3decoding as mp3. The speeds are announced in each case, set or not, but maxCopies 1 gives no
// hint while 2 and 3 do. copySupport without a CDROMs line is not announced, although maxCopies 2
// still is. anonymousUse appears in the last case without being set, so it takes an explicit false
// to silence it.
INSTANTIATE_TEST_SUITE_P(
    Configurations, GreetingHints,
    ::testing::Values(
        HintCase{"everything",
                 {{"anonymousUse", "true"},
                  {"audioCDSupport", "true"},
                  {"cdrdao", "true"},
                  {"copySupport", "true"},
                  {"defaultSpeed", "6"},
                  {"DVDSupport", "true"},
                  {"maxCopies", "3"},
                  {"maxSpeed", "16"},
                  {"MP3decoding", "true"},
                  {"overburnSupport", "true"},
                  {"verify", "true"}},
                 "CDROMs=0,1,0\n",
                 {"HINT anonymousUse", "HINT audioCDSupport", "HINT cdrdao", "HINT copySupport",
                  "HINT defaultSpeed 6", "HINT DVDplusRWSupport", "HINT maxCopies 3",
                  "HINT maxSpeed 16", "HINT mp3", "HINT overburnSupport", "HINT verify"}},
        HintCase{"nothing",
                 {{"anonymousUse", "false"}, {"defaultSpeed", "2"}, {"maxCopies", "1"}},
                 "",
                 {"HINT defaultSpeed 2", "HINT maxSpeed 8"}},
        HintCase{"copyWithoutReader",
                 {{"copySupport", "true"}, {"maxCopies", "2"}},
                 "",
                 {"HINT anonymousUse", "HINT defaultSpeed 4", "HINT maxCopies 2",
                  "HINT maxSpeed 8"}}),
    [](const ::testing::TestParamInfo<HintCase>& info) { return std::string(info.param.name); });

TEST_F(ServerTest, MissingGreetingFileIsSkipped) {
  ::unlink((configDir() + "/greeting").c_str());
  Connection connection(config(), log);
  std::vector<std::string> lines = linesOf(connection.received());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "OK connected");
  // The last hint stands directly before the admission, so no INFO line came from the missing
  // file.
  EXPECT_EQ(lines[lines.size() - 2], "HINT maxSpeed 8");
}

TEST_F(ServerTest, ConfigurationErrorRefusesAndRunsNoCommand) {
  configure({{"portNo", "4711"}}, "noSuchKey=1\n");
  // Makes sure the unknown key did cause an error, so that the refusal below has this reason and
  // no other.
  ASSERT_TRUE(config().configError().has_value());
  char host[256];
  ASSERT_EQ(::gethostname(host, sizeof host), 0);

  Connection connection(config(), log);
  const std::string received = connection.received();
  std::vector<std::string> greeting = linesOf(received);
  ASSERT_FALSE(greeting.empty());
  EXPECT_EQ(greeting.back(),
            std::string("ERR server configuration error - see http://") + host +
                ":4711/ for details");
  EXPECT_TRUE(inspect(*connection.server).closed());
  // The refusal is the last thing the client hears: a command sent afterwards gets no answer at
  // all.
  EXPECT_THAT(connection.talk("noop\n"), IsEmpty());
  // A connection refused before it has an interpreter is told the same.
  EXPECT_EQ(Server::refusalGreeting(config()), received);
}

TEST_F(ServerTest, ConnectionLimitRefusesTheThirdClient) {
  configure({{"maxOpenConnections", "2"}});
  ServerContext context{config(), log};
  const int before = context.interpreters().live.load();
  // On the heap so that it can be ended in the middle of the test while the second connection
  // stays open.
  auto first = std::make_unique<Connection>(context);
  Connection second(context);
  EXPECT_EQ(inspect(*second.server).connectionNumber(),
            inspect(*first->server).connectionNumber() + 1);
  EXPECT_EQ(context.interpreters().live.load(), before + 2);
  EXPECT_EQ(linesOf(second.received()).back(), "OK connected");

  {
    Connection third(context);
    const std::string received = third.received();
    std::vector<std::string> lines = linesOf(received);
    EXPECT_EQ(lines.front(), "INFO Kilnhost 2.5.1");
    EXPECT_EQ(lines.back(), "ERR 2 users (the maximum) are already connected");
    EXPECT_TRUE(inspect(*third.server).closed());
    EXPECT_THAT(third.talk("noop\n"), IsEmpty());
    // The refusal of a connection past the limit of connection threads, which gets no
    // interpreter, is this one.
    EXPECT_EQ(Server::refusalGreeting(config()), received);
  }

  // A connection that ends makes room again.
  first.reset();
  // The refused third connection has left the count by now, so only the second remains. The fourth
  // then brings it back to the maximum of 2, which is still admitted.
  EXPECT_EQ(context.interpreters().live.load(), before + 1);
  Connection fourth(context);
  EXPECT_EQ(linesOf(fourth.received()).back(), "OK connected");
}

// Interpreters made at the same moment on many threads: each is counted in before it greets,
// so the admission must go by the count as it took its place, not as it is after the
// greeting, when the others have counted themselves in too.
TEST_F(ServerTest, OfConnectionsMadeAtOnceTheFirstWithinTheMaximumAreAdmitted) {
  configure({{"maxOpenConnections", "2"}});
  ServerContext context{config(), log};
  // The exact numbers below hold only if no other interpreter is counted at the start.
  ASSERT_EQ(context.interpreters().live.load(), 0);
  constexpr int kAtOnce = 16;
  // Sized before the threads start: each thread writes its own element and nothing reallocates, so
  // no lock is needed.
  std::vector<std::unique_ptr<Connection>> connections(kAtOnce);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAtOnce; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is shared by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      // Each thread reports in and spins until all 16 have, so that the connections are made as
      // nearly together as possible.
      ++ready;
      while (ready.load() < kAtOnce) std::this_thread::yield();
      connections[static_cast<size_t>(i)] = std::make_unique<Connection>(context);
    });
  }
  // Joining comes before reading: it makes every thread's connection visible here.
  for (std::thread& t : threads) t.join();
  int admitted = 0;
  int refused = 0;
  for (auto& connection : connections) {
    const std::string last = linesOf(connection->received()).back();
    if (last == "OK connected") ++admitted;
    if (last == "ERR 2 users (the maximum) are already connected") ++refused;
  }
  EXPECT_EQ(admitted, 2);
  // Together with the 2 admitted, the 14 refused account for all 16, so a connection that ended
  // its greeting in some other way would fail the test.
  EXPECT_EQ(refused, kAtOnce - 2);
}

// Admission is the greeting's: an interpreter just made has sent nothing, and one not yet
// greeted serves no command of what the client sent; greeted, it answers in order.
TEST_F(ServerTest, NothingIsSentOrServedBeforeTheGreeting) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int client = fds[1];
  // The command waits in the socket before a server exists, and the shutdown after it marks the
  // end of input, so that run() can return instead of waiting for more.
  ASSERT_EQ(::send(client, "noop\n", 5, MSG_NOSIGNAL), 5);
  ::shutdown(client, SHUT_WR);
  ServerContext context{config(), log};
  {
    Server server(fds[0], context);
    char byte;
    // -1 means that nothing is waiting on an open connection; a closed one would give 0.
    EXPECT_EQ(::recv(client, &byte, 1, MSG_DONTWAIT), -1);
    // The early run() must throw without consuming the waiting command, because the later run()
    // has to answer it.
    EXPECT_THROW(server.run(), Exception);
    EXPECT_EQ(::recv(client, &byte, 1, MSG_DONTWAIT), -1);

    server.greet();
    server.run();
  }
  std::string text;
  char buffer[4096];
  // The server is gone by now, so the loop reads what it left in the socket and stops at the end
  // of the stream.
  for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(client);
  const std::vector<std::string> lines = linesOf(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "INFO Kilnhost 2.5.1");
  const std::vector<std::string> finals = Connection::finals(lines);
  // Two final answers, one for the greeting and one for noop; the INFO and HINT lines are not
  // among them.
  ASSERT_EQ(finals.size(), 2u) << text;
  EXPECT_EQ(finals[0], "OK connected");
  EXPECT_EQ(finals[1].rfind("OK", 0), 0u) << finals[1];
}

// The client's address and port are logged for a TCP peer only; a peer without an Internet
// address stays "unknown" and gets no record.
TEST_F(ServerTest, PeerOfATcpConnectionIsLogged) {
  TcpPair pair;
  ASSERT_GE(pair.server, 0);
  // The client socket's own address is what the server sees as its peer. The port is chosen at run
  // time and held in network byte order, hence ntohs below.
  sockaddr_in own{};
  socklen_t length = sizeof own;
  ASSERT_EQ(::getsockname(pair.peer, reinterpret_cast<sockaddr*>(&own), &length), 0);

  {
    ServerContext context{config(), log};
    Server server(pair.server, context);
    EXPECT_EQ(inspect(server).peerName().str(), "127.0.0.1");
  }
  EXPECT_THAT(log.text(),
              HasSubstr("peerName <127.0.0.1> port = " + std::to_string(ntohs(own.sin_port)) + "\n"));

  // Only the log written from here on is searched, as the TCP peer's record is already in it.
  const size_t before = log.text().size();
  Connection local(config(), log);
  EXPECT_EQ(inspect(*local.server).peerName().str(), "unknown");
  EXPECT_THAT(log.text().substr(before), Not(HasSubstr("peerName <")));
}

TEST_F(ServerTest, DestructionClosesTheConnectionAndLogsTheEnd) {
  Connection connection(config(), log);
  const int live = connection.ownContext.interpreters().live.load();
  // Takes the greeting out of the socket; otherwise the recv below would return a byte of it
  // instead of 0 for the end.
  connection.received();
  connection.server.reset();
  EXPECT_EQ(connection.ownContext.interpreters().live.load(), live - 1);
  char byte;
  EXPECT_EQ(::recv(connection.client, &byte, 1, MSG_DONTWAIT), 0) << "the client sees the end";
  std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("Server::Server started "));
  EXPECT_THAT(text, ::testing::ContainsRegex("Server::~Server terminated [0-9]{8} [0-9:]{8}"));
}

TEST_F(ServerTest, DestructionRemovesTheTemporarySessionAfterClosingIt) {
  ASSERT_EQ(::mkdir((work / "spool").c_str(), 0700), 0);
  // Declared before the context and the connection, so it is destroyed after them and is still
  // there when the interpreter's destructor needs it.
  Store store(config(), log);
  ServerContext context{config(), log};
  context.publish(&store);
  {
    Connection connection(context);
    Server& server = *connection.server;
    inspect(server).session() =
        store.createSession(inspect(server).connection(), ":anonymous", "0001", true);
    ASSERT_TRUE(inspect(server).session());
    String id = Store::makeSessionId(":anonymous", "0001");
    // Set by hand, as the session was opened on the store directly. This id tells the destructor
    // which session to remove.
    inspect(server).temporarySessionId() = id;
    ASSERT_TRUE(std::filesystem::is_directory(work / "spool/" + id.str()));
    connection.server.reset();
    EXPECT_FALSE(std::filesystem::exists(work / "spool/" + id.str()));
  }
  // Removing the session while it was still open would have logged this message, so its absence
  // shows that the close came first.
  EXPECT_THAT(log.text(), Not(HasSubstr("Cannot remove an active session.")));
}

TEST_F(ServerTest, DestructionToleratesAMissingStore) {
  Connection connection(config(), log);
  // The precondition of the test: there is an id to remove but no store to ask. The log line below
  // shows that the destructor still ran through to its record.
  ASSERT_EQ(connection.ownContext.store(), nullptr);
  inspect(*connection.server).temporarySessionId() = String("0001");
  connection.server.reset();
  EXPECT_THAT(log.text(), HasSubstr("Server::~Server terminated"));
}

}  // namespace
}  // namespace servertest
