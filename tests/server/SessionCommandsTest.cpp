// Opening a session on the interpreter: the options of the next job start again, for the
// protocol the connection announced, with the session's volume id; the protocol stays.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "ServerFixture.h"
#include "storage/Store.h"

namespace servertest {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

struct ReopenCase {
  const char* name;
  int protocol;
  /// closeCD, joliet and rockRidge after the session is open: on only for protocol 1.
  bool protocolOneDefaults;
};

void PrintTo(const ReopenCase& c, std::ostream* os) { *os << c.name; }

class SessionOpening : public ServerTest, public ::testing::WithParamInterface<ReopenCase> {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_EQ(::mkdir((work / "spool").c_str(), 0700), 0);
    store = std::make_unique<Store>(config(), log);
    context.publish(store.get());
  }
  void TearDown() override {
    connection.reset();
    ServerTest::TearDown();
  }

  std::unique_ptr<Store> store;
  ServerContext context{config(), log};
  std::unique_ptr<Connection> connection;
};

TEST_P(SessionOpening, ResetsTheOptionsForTheConnectionsProtocol) {
  const ReopenCase& c = GetParam();
  connection = std::make_unique<Connection>(context);
  const std::string protocol = "setProtocol " + std::to_string(c.protocol) + "\n";
  EXPECT_THAT(
      answersTo(protocol + "setDAO\nsetVolumeID OLD\nsetSpeed 6\nnewSession\n", *connection),
      ElementsAre("OK ", "OK ", "OK ", "OK ", "OK "));
  ServerInspector state = inspect(*connection->server);
  ASSERT_TRUE(state.session());
  EXPECT_EQ(state.protocol(), c.protocol);
  const SessionOptions& options = state.options();
  EXPECT_FALSE(options.dao);
  EXPECT_EQ(options.speed, config().defaultSpeed());
  EXPECT_EQ(options.closeCD, c.protocolOneDefaults);
  EXPECT_EQ(options.joliet, c.protocolOneDefaults);
  EXPECT_EQ(options.rockRidge, c.protocolOneDefaults);
  // An unnamed session's volume id is the time it was opened.
  ASSERT_TRUE(options.volumeID.has_value());
  EXPECT_THAT(options.volumeID->str(), MatchesRegex("[0-9]{8}_[0-9]{4}"));
}

INSTANTIATE_TEST_SUITE_P(Protocols, SessionOpening,
                         ::testing::Values(ReopenCase{"protocolOne", 1, true},
                                           ReopenCase{"protocolThree", 3, false},
                                           ReopenCase{"protocolFour", 4, false}),
                         [](const ::testing::TestParamInfo<ReopenCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace servertest
