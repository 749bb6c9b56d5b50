// The option commands on the interpreter: what each sets, its checks and its replies.
#include <gmock/gmock.h>

#include "ServerFixture.h"

namespace servertest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Feeds command lines to an interpreter over a socket pair and checks both the final replies and
// the state the commands leave behind. A call of answersTo makes a fresh connection, reads the
// greeting away, sends the whole input and runs the command loop to its end. The connection then
// stays in the fixture, so that the test can look into the interpreter. Options set in one call
// are gone in the next, while changes made through configure or setDevices hold for the
// connections made after them. Flags, speeds and copies run from tables of cases, the other
// commands in tests of their own.
class OptionCommandsTest : public ServerTest {
 protected:
  /// A fresh connection on the current configuration, fed `input`; the final replies.
  std::vector<std::string> answersTo(const std::string& input) {
    // The new connection is made before the assignment destroys the one of an earlier call.
    connection = std::make_unique<Connection>(config(), log);
    connection->received();
    // talk shuts the client's sending side, so a connection can be fed just once; more input needs
    // another answersTo. Lines other than OK and ERR are dropped here.
    return Connection::finals(linesOf(connection->talk(input)));
  }
  // Needs an earlier answersTo, as the connection is null until then. The reference points into
  // the live interpreter and dangles after the next call of answersTo.
  SessionOptions& options() { return inspect(*connection->server).options(); }

  void TearDown() override {
    // Ends the connection while the configuration and the log it was built on are still there.
    connection.reset();
    ServerTest::TearDown();
  }

  std::unique_ptr<Connection> connection;
};

struct FlagCase {
  const char* command;
  // A pointer to member, so that one test body can read the same flag in the live options and in
  // the expected ones.
  bool SessionOptions::*field;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FlagCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.command; }

class FlagCommands : public OptionCommandsTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(FlagCommands, SetTheirFlagWhateverTheArguments) {
  const FlagCase& c = GetParam();
  // Protocol 3 first, so that flags that default to on for protocol 1 start off.
  EXPECT_THAT(answersTo(std::string("setProtocol 3\nresetOptions\n") + c.command + " any words\n"),
              ElementsAre("OK ", "OK ", "OK "));
  EXPECT_TRUE(options().*c.field);
  // Nothing else was switched on.
  SessionOptions expected(config().defaultSpeed());
  // The expected options go through the same reset as the connection's, for protocol 3, and then
  // get the tested flag by hand.
  expected.resetOptions(config().defaultSpeed(), 3);
  expected.*c.field = true;
  // The commands are empty because this loop uses the field alone. A flag left out of the list
  // could be switched on by a wrong command without the test noticing.
  for (const FlagCase& other :
       {FlagCase{"", &SessionOptions::blankTOC}, FlagCase{"", &SessionOptions::burnOffline},
        FlagCase{"", &SessionOptions::closeCD}, FlagCase{"", &SessionOptions::dao},
        FlagCase{"", &SessionOptions::dvdVideo}, FlagCase{"", &SessionOptions::format},
        FlagCase{"", &SessionOptions::hfs}, FlagCase{"", &SessionOptions::hideContents},
        FlagCase{"", &SessionOptions::joliet}, FlagCase{"", &SessionOptions::laserOff},
        FlagCase{"", &SessionOptions::overburn}, FlagCase{"", &SessionOptions::rockRidge},
        FlagCase{"", &SessionOptions::warnIfNotEmpty}}) {
    EXPECT_EQ(options().*other.field, expected.*other.field);
  }
}

// SETCLOSECD is in capitals to show that the case of a command's name does not matter.
INSTANTIATE_TEST_SUITE_P(
    Flags, FlagCommands,
    ::testing::Values(FlagCase{"setBlankTOC", &SessionOptions::blankTOC},
                      FlagCase{"setBurnOffline", &SessionOptions::burnOffline},
                      FlagCase{"SETCLOSECD", &SessionOptions::closeCD},
                      FlagCase{"setDAO", &SessionOptions::dao},
                      FlagCase{"setDVDVideo", &SessionOptions::dvdVideo},
                      FlagCase{"setFormat", &SessionOptions::format},
                      FlagCase{"setHFS", &SessionOptions::hfs},
                      FlagCase{"setHideContents", &SessionOptions::hideContents},
                      FlagCase{"setJoliet", &SessionOptions::joliet},
                      FlagCase{"setLaserOff", &SessionOptions::laserOff},
                      FlagCase{"setOverburn", &SessionOptions::overburn},
                      FlagCase{"setRockRidge", &SessionOptions::rockRidge},
                      FlagCase{"setWarnIfNotEmpty", &SessionOptions::warnIfNotEmpty}));

TEST_F(OptionCommandsTest, ShowFlagsLiveOutsideTheOptions) {
  EXPECT_THAT(answersTo("setShowCdrecord\nresetOptions\n"), ElementsAre("OK ", "OK "));
  EXPECT_TRUE(inspect(*connection->server).showCdrecord());
  EXPECT_FALSE(inspect(*connection->server).showMkisofs());
  EXPECT_THAT(answersTo("setShowMkisofs x\n"), ElementsAre("OK "));
  // This is a new connection, so the flag set in the first call is off again.
  EXPECT_FALSE(inspect(*connection->server).showCdrecord());
  EXPECT_TRUE(inspect(*connection->server).showMkisofs());
}

// Shared by the speed and the copies tests. The value is what the option holds after the command:
// for a refused one that is the default, 4 for the speed and 1 for the copies.
struct NumberCase {
  std::string input;
  std::string answer;
  int32_t value;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class SpeedCommand : public OptionCommandsTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(SpeedCommand, ChecksRangeAndCapsAtMaxSpeed) {
  // defaultSpeed 4, maxSpeed 8 (the fixture's configuration).
  EXPECT_THAT(answersTo(GetParam().input + "\n"), ElementsAre(GetParam().answer));
  EXPECT_EQ(options().speed, GetParam().value);
}

// Also the beginning of the longer answers, which name the limit after a colon.
const std::string kInvalid = "ERR missing or invalid argument";

// Digits at the front are enough, so "7x" gives 7, but a second word is refused. Speeds from 9 to
// 50 are accepted and stored as 8, the maxSpeed; 51 is refused with that limit named. 99999999999
// does not fit 32 bits and gets the plain answer.
INSTANTIATE_TEST_SUITE_P(
    Speeds, SpeedCommand,
    ::testing::Values(
        NumberCase{"setSpeed 0", kInvalid, 4},
        NumberCase{"setSpeed 51", kInvalid + ": this server writes at speed 8 at most", 4},
        NumberCase{"setSpeed x", kInvalid, 4}, NumberCase{"setSpeed", kInvalid, 4},
        NumberCase{"setSpeed 2 3", kInvalid, 4}, NumberCase{"setSpeed -2", kInvalid, 4},
        NumberCase{"setSpeed 99999999999", kInvalid, 4}, NumberCase{"setSpeed 6", "OK ", 6},
        NumberCase{"setSpeed 12", "OK ", 8}, NumberCase{"setSpeed 50", "OK ", 8},
        NumberCase{"setSpeed 1", "OK ", 1}, NumberCase{"setSpeed 7x", "OK ", 7}));

// With maxSpeed 60 the fixed limit of 50 is the lower one: 50 is stored uncapped, and 51 is
// refused although the configuration would allow it. The answer names the smaller of the two
// limits, here 50.
TEST_F(OptionCommandsTest, SpeedAboveMaxSpeedIsAllowedUpTo50) {
  configure({{"maxSpeed", "60"}});
  EXPECT_THAT(answersTo("setSpeed 50\nsetSpeed 51\n"),
              ElementsAre("OK ", kInvalid + ": this server writes at speed 50 at most"));
  EXPECT_EQ(options().speed, 50);
}

class CopiesCommand : public OptionCommandsTest,
                      public ::testing::WithParamInterface<NumberCase> {};

// Too many copies are refused, not cut down as a speed is: 11 against a limit of 10 leaves the
// count at 1.
TEST_P(CopiesCommand, ChecksAgainstMaxCopies) {
  // The base configuration allows one copy, which would refuse the 3 and the 10 as well.
  configure({{"maxCopies", "10"}});
  EXPECT_THAT(answersTo(GetParam().input + "\n"), ElementsAre(GetParam().answer));
  EXPECT_EQ(options().copies, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, CopiesCommand,
    ::testing::Values(NumberCase{"setCopies 11",
                                 kInvalid + ": this server writes at most 10 copies", 1},
                      NumberCase{"setCopies 0", kInvalid, 1},
                      NumberCase{"setCopies many", kInvalid, 1},
                      NumberCase{"setCopies", kInvalid, 1}, NumberCase{"setCopies 10", "OK ", 10},
                      NumberCase{"setCopies 3rd", "OK ", 3}));

TEST_F(OptionCommandsTest, ProtocolTwoAndUpShowsToolOutput) {
  EXPECT_THAT(answersTo("setProtocol 1\n"), ElementsAre("OK "));
  EXPECT_FALSE(inspect(*connection->server).showCdrecord());
  EXPECT_FALSE(inspect(*connection->server).showMkisofs());

  EXPECT_THAT(answersTo("setProtocol 2\n"), ElementsAre("OK "));
  EXPECT_EQ(inspect(*connection->server).protocol(), 2);
  EXPECT_TRUE(inspect(*connection->server).showCdrecord());
  EXPECT_TRUE(inspect(*connection->server).showMkisofs());

  // A lower protocol afterwards leaves them on.
  EXPECT_THAT(answersTo("setProtocol 4x\nsetProtocol 1\n"), ElementsAre("OK ", "OK "));
  // "4x" was read as 4, so this connection went up to 4 and then down to 1.
  EXPECT_EQ(inspect(*connection->server).protocol(), 1);
  EXPECT_TRUE(inspect(*connection->server).showMkisofs());
}

// A refused setProtocol leaves the protocol set before it in force. "4 5" is refused for its
// second word.
TEST_F(OptionCommandsTest, BadProtocolIsInvalid) {
  EXPECT_THAT(answersTo("setProtocol 3\nsetProtocol\nsetProtocol three\nsetProtocol 4 5\n"),
              ElementsAre("OK ", "ERR invalid", "ERR invalid", "ERR invalid"));
  EXPECT_EQ(inspect(*connection->server).protocol(), 3);
}

TEST_F(OptionCommandsTest, ResetDependsOnTheProtocol) {
  EXPECT_THAT(answersTo("setSpeed 6\nsetCopies 1\nsetDAO\nresetOptions\n"),
              ElementsAre("OK ", "OK ", "OK ", "OK "));
  // Without a setProtocol the reset switches these three on. It also undoes what the commands
  // before it set: the speed goes from 6 back to the defaultSpeed of 4, and dao is off again.
  EXPECT_TRUE(options().closeCD);
  EXPECT_TRUE(options().joliet);
  EXPECT_TRUE(options().rockRidge);
  EXPECT_FALSE(options().dao);
  EXPECT_EQ(options().speed, 4);

  // The reset goes by the protocol in force when it runs, so setProtocol has to come first.
  EXPECT_THAT(answersTo("setProtocol 3\nresetOptions\n"), ElementsAre("OK ", "OK "));
  EXPECT_FALSE(options().closeCD);
  EXPECT_FALSE(options().joliet);
  EXPECT_FALSE(options().rockRidge);
  EXPECT_EQ(inspect(*connection->server).protocol(), 3);
}

TEST_F(OptionCommandsTest, MediumNeedsTheDvdWriterCheck) {
  DeviceTables devices;
  // The three tables run side by side: entry 0 of each belongs to the one writer.
  devices.writers = {String("0,1,0")};
  devices.writerTypes = {String("ACME Burner 1.0")};
  devices.writerInquired = {false};
  config().setDevices(devices);
  EXPECT_THAT(answersTo("setMedium DVD+R\nsetMedium dvd+rw\nsetMedium\nsetMedium CD-R x\n"),
              ElementsAre("ERR ACME Burner 1.0 does not seem to be a DVD+RW writer",
                          "ERR ACME Burner 1.0 does not seem to be a DVD+RW writer",
                          "ERR setMedium [CD-R | DVD+RW | DVD+R]",
                          "ERR setMedium [CD-R | DVD+RW | DVD+R]"));
  EXPECT_EQ(options().medium, SessionOptions::kCD);

  // Nothing but this entry changes, and the two DVD media refused above are now accepted, in small
  // letters too.
  devices.writerInquired = {true};
  config().setDevices(devices);
  EXPECT_THAT(answersTo("setMedium dvd+rw\n"), ElementsAre("OK "));
  EXPECT_EQ(options().medium, SessionOptions::kDVDplusRW);
  EXPECT_THAT(answersTo("setMedium DVD+R\n"), ElementsAre("OK "));
  EXPECT_EQ(options().medium, SessionOptions::kDVDplusR);
  // CD-RW is accepted although the usage line does not name it. The DVD+R before it makes sure
  // that kCD was really set and is not just the starting value.
  EXPECT_THAT(answersTo("setMedium DVD+R\nsetMedium CD-RW\n"), ElementsAre("OK ", "OK "));
  EXPECT_EQ(options().medium, SessionOptions::kCD);
}

// The base configuration has verify off; the second connection is made after the change and sees
// it on.
TEST_F(OptionCommandsTest, VerifyOnlyWhenConfigured) {
  EXPECT_THAT(answersTo("setVerify\n"), ElementsAre("ERR not supported"));
  EXPECT_FALSE(options().verify);
  configure({{"verify", "true"}});
  EXPECT_THAT(answersTo("setVerify\n"), ElementsAre("OK "));
  EXPECT_TRUE(options().verify);
}

TEST_F(OptionCommandsTest, VolumeIDIsDecodedTwiceAndCut) {
  std::string forty(40, 'V');
  EXPECT_THAT(answersTo("setVolumeID " + forty + "\n"), ElementsAre("OK "));
  ASSERT_TRUE(options().volumeID.has_value());
  EXPECT_EQ(options().volumeID->str(), std::string(32, 'V'));

  // Protocol 4: %2541 is "%41" after the argument decoding and "A" after the second pass.
  EXPECT_THAT(answersTo("setProtocol 4\nsetVolumeID My%2541%2520Disc\n"),
              ElementsAre("OK ", "OK "));
  // %2520 goes the same way: "%20" after the first pass, a blank after the second.
  EXPECT_EQ(options().volumeID->str(), "MyA Disc");

  // Up to protocol 3 the escaped backslash survives the first pass and makes a blank in
  // the second.
  EXPECT_THAT(answersTo("setVolumeID My\\\\_Disc\n"), ElementsAre("OK "));
  // The C++ literal sends two backslashes and an underscore. The first pass leaves one backslash,
  // and the second turns that and the underscore into a blank.
  EXPECT_EQ(options().volumeID->str(), "My Disc");

  EXPECT_THAT(answersTo("setVolumeID\nsetVolumeID a b\n"),
              ElementsAre("ERR setVolumeID <ID>", "ERR setVolumeID <ID>"));
  EXPECT_FALSE(options().volumeID.has_value());
}

TEST_F(OptionCommandsTest, BootImageIsPathCheckedAndRelative) {
  EXPECT_THAT(answersTo("setBootImage //boot/image.img\n"), ElementsAre("OK "));
  ASSERT_TRUE(options().bootImage.has_value());
  // Both leading slashes are gone, which makes the name relative.
  EXPECT_EQ(options().bootImage->str(), "boot/image.img");

  EXPECT_THAT(answersTo("setBootImage a/../../etc\nsetBootImage\nsetBootImage a b\n"),
              ElementsAre("ERR file name contains /../", "ERR setBootImage <filename>",
                          "ERR setBootImage <filename>"));
  // The connection is new, so an unset name shows that none of the refused commands stored
  // anything.
  EXPECT_FALSE(options().bootImage.has_value());
}

// The boot image's name reaches mkisofs's messages as the session's file names do: a
// control character in it is refused as in those; one in UTF-8 is taken.
TEST_F(OptionCommandsTest, BootImageWithAControlCharacterIsRefused) {
  // Protocol 4 comes first so that the escapes are decoded: %0A is a line feed, %1B an escape and
  // %7F a delete.
  EXPECT_THAT(answersTo("setProtocol 4\nsetBootImage boot%0AKByte\nsetBootImage b%1B[2J\n"
                        "setBootImage b%7F\n"),
              ElementsAre("OK ", "ERR invalid file name", "ERR invalid file name",
                          "ERR invalid file name"));
  EXPECT_FALSE(options().bootImage.has_value());
  configure({{"useUTF8", "true"}});
  EXPECT_THAT(answersTo("setProtocol 4\nsetBootImage d%u00E9marrage.img\n"),
              ElementsAre("OK ", "OK "));
  ASSERT_TRUE(options().bootImage.has_value());
  // U+00E9 becomes the two bytes c3 a9, both above 7f and so outside the ASCII control characters.
  EXPECT_EQ(options().bootImage->str(), "d\xc3\xa9marrage.img");
}

TEST_F(OptionCommandsTest, AnonymousCheckSparesOnlySetProtocol) {
  configure({{"anonymousUse", "false"}});
  EXPECT_THAT(
      answersTo("setSpeed 5\nsetJoliet\nresetOptions\nsetProtocol 3\n"),
      ElementsAre("ERR Anonymous use is not permitted.", "ERR Anonymous use is not permitted.",
                  "ERR Anonymous use is not permitted.", "OK "));
  // The refused setSpeed 5 changed nothing: this is still the defaultSpeed.
  EXPECT_EQ(options().speed, 4);
  EXPECT_EQ(inspect(*connection->server).protocol(), 3);
}

}  // namespace
}  // namespace servertest
