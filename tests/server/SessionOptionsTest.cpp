// The options record: its start values, and what resetOptions keeps and takes from the protocol.
#include <gmock/gmock.h>

#include "ServerFixture.h"
#include "jobs/SessionOptions.h"

namespace servertest {
namespace {

// Checks the start values of SessionOptions and what resetOptions does to a changed record. Both
// tests share this list of expected values, in which protocolOne decides closeCD, joliet and
// rockRidge together and speed comes from the configuration. The volume id is left out because a
// reset keeps it, so the tests check it themselves.
void expectResetValues(const SessionOptions& o, bool protocolOne, int speed) {
  EXPECT_FALSE(o.blankTOC);
  EXPECT_FALSE(o.bootImage.has_value());
  EXPECT_FALSE(o.burnOffline);
  EXPECT_EQ(o.closeCD, protocolOne);
  EXPECT_EQ(o.copies, 1);
  EXPECT_FALSE(o.dao);
  EXPECT_FALSE(o.dvdVideo);
  EXPECT_FALSE(o.format);
  EXPECT_FALSE(o.hfs);
  EXPECT_FALSE(o.hideContents);
  EXPECT_EQ(o.joliet, protocolOne);
  EXPECT_FALSE(o.laserOff);
  EXPECT_EQ(o.medium, SessionOptions::kCD);
  EXPECT_FALSE(o.overburn);
  EXPECT_EQ(o.rockRidge, protocolOne);
  EXPECT_EQ(o.speed, speed);
  EXPECT_FALSE(o.verify);
  EXPECT_FALSE(o.warnIfNotEmpty);
}

TEST_F(ServerTest, OptionsStartForProtocolOne) {
  // Differs from the base value 4, so a speed of 6 can only come from the configuration.
  configure({{"defaultSpeed", "6"}});
  SessionOptions options(config().defaultSpeed());
  EXPECT_FALSE(options.volumeID.has_value());
  expectResetValues(options, true, 6);

  Connection connection(config(), log);
  EXPECT_EQ(inspect(*connection.server).protocol(), 1);
  EXPECT_EQ(inspect(*connection.server).options().speed, 6);
  EXPECT_TRUE(inspect(*connection.server).options().joliet);
}

TEST_F(ServerTest, ResetKeepsTheVolumeIDAndFollowsTheProtocol) {
  SessionOptions options(config().defaultSpeed());
  // Moves the options away from their reset values, so that a field the reset forgets shows up.
  // closeCD, joliet and rockRidge are already on from the start and must go off for protocol 3.
  options.blankTOC = options.burnOffline = options.dao = options.dvdVideo = true;
  options.format = options.hfs = options.hideContents = options.laserOff = true;
  options.overburn = options.verify = options.warnIfNotEmpty = true;
  options.bootImage = String("boot.img");
  options.volumeID = String("VOLUME");
  options.copies = 5;
  options.medium = SessionOptions::kDVDplusR;
  options.speed = 24;
  // The record was built with default speed 4 and now holds 24; a 2 after the reset proves that
  // the argument is used.
  configure({{"defaultSpeed", "2"}});

  options.resetOptions(config().defaultSpeed(), 3);
  ASSERT_TRUE(options.volumeID.has_value());
  EXPECT_EQ(options.volumeID->str(), "VOLUME");
  expectResetValues(options, false, 2);

  // Protocol 1 after 3 has to switch the three options on again, so the reset sets them both ways.
  options.resetOptions(config().defaultSpeed(), 1);
  expectResetValues(options, true, 2);
  ASSERT_TRUE(options.volumeID.has_value());
  EXPECT_EQ(options.volumeID->str(), "VOLUME");
}

}  // namespace
}  // namespace servertest
