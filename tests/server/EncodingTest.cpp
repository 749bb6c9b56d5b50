// The argument and name encodings of the wire protocol, and the path and size checks.
#include <gmock/gmock.h>

#include "ServerFixture.h"
#include "core/AnnouncedBytes.h"
#include "server/WireFormat.h"

namespace servertest {
namespace {

// One argument as it comes over the wire and what it must decode to. The protocol selects the kind
// of escape; useUTF8 decides how codes above 7F are written.
struct DecodeCase {
  std::string wire;
  int protocol;
  bool useUTF8;
  std::string decoded;
};

// Decoding is a single pass: %2541 becomes %41 and not "A". Without UTF-8 a code up to FF is one
// byte and a higher one, such as 20AC, becomes "_". A bad escape loses only its first character:
// in %u12xy the "%u" and the 1 turn into "_", and "2xy" is read on as plain text.
TEST(DecodeArgument, Table) {
  const DecodeCase cases[] = {
      // Up to protocol 3: backslash escapes only.
      {"plain", 1, false, "plain"},
      {"a\\_b", 3, false, "a b"},
      {"a\\\\b", 1, false, "a\\b"},
      {"\\x\\%", 2, false, "x%"},
      {"end\\", 1, false, "end"},
      {"%41", 3, false, "%41"},
      // From protocol 4: percent escapes, the backslash is an ordinary character.
      {"a\\_b", 4, false, "a\\_b"},
      {"%41%62", 4, false, "Ab"},
      {"%4a%4A", 5, false, "JJ"},
      {"a%20b", 4, false, "a b"},
      {"%u0041x", 4, false, "Ax"},
      {"%7F", 4, false, "\x7F"},
      {"%2541", 4, false, "%41"},
      {"%E9", 4, false, "\xE9"},
      {"%E9", 4, true, "\xC3\xA9"},
      {"%u00e9", 4, false, "\xE9"},
      {"%u00E9", 4, true, "\xC3\xA9"},
      {"%u07FF", 4, true, "\xDF\xBF"},
      {"%u0800", 4, true, "\xE0\xA0\x80"},
      {"%u20AC", 4, true, "\xE2\x82\xAC"},
      {"%u20AC", 4, false, "_"},
      // Code 0 and bad escapes: "_", swallowing the character after "%" or "%u".
      {"%00", 4, false, "_"},
      {"%u0000", 4, true, "_"},
      {"%zz", 4, false, "_z"},
      {"a%4", 4, false, "a_"},
      {"a%", 4, false, "a_"},
      {"%4g", 4, false, "_g"},
      {"%u12xy", 4, false, "_2xy"},
      {"%u", 4, false, "_"},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(WireFormat::decodeArgument(String(c.wire), c.protocol, c.useUTF8).str(), c.decoded)
        << c.wire << " protocol " << c.protocol << " useUTF8 " << c.useUTF8;
  }
}

TEST_F(ServerTest, DispatchReadsUseUTF8FromTheConfiguration) {
  Connection connection(config(), log);
  connection.received();
  inspect(*connection.server).protocol() = 4;
  // One send of 11 bytes and one readCommand deal with a single line, so the setting can change
  // between two commands of the same connection.
  ASSERT_EQ(::send(connection.client, "system %E9\n", 11, 0), 11);
  connection.server->readCommand();
  EXPECT_EQ(inspect(*connection.server).clientSystem().str(), "\xE9");
  // The same bytes now decode differently, which shows that the setting is looked up for each
  // command and not kept from the start of the connection.
  config().setActiveValue("useUTF8", Boolean(true));
  connection.talk("system %E9\n");
  EXPECT_EQ(inspect(*connection.server).clientSystem().str(), "\xC3\xA9");
}

TEST_F(ServerTest, DispatchDecodesForTheConnectionsProtocol) {
  Connection connection(config(), log);
  connection.received();
  inspect(*connection.server).protocol() = 4;
  // The line is split at blanks before its arguments are decoded: the %20 stays inside the first
  // argument, and the real blank starts the second. At protocol 4 the backslash is left as it is.
  connection.talk("system Mac%20OS 14\\_1\n");
  EXPECT_EQ(inspect(*connection.server).clientSystem().str(), "Mac OS");
  EXPECT_EQ(inspect(*connection.server).clientSystemVersion().str(), "14\\_1");
}

TEST(EncodeName, Table) {
  // A valid sequence is written as its code, not as its bytes: C3 A9 is E9, and E2 82 AC is 20AC.
  // Beyond FFFF the code is split: 1F600 less 10000 is F600, whose upper ten bits (3D) are added
  // to D800 and lower ten (200) to DC00, giving D83D and DE00.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc~!", "abc~!"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"\x7F\x01", "%7F%01"},
      {"caf\xC3\xA9", "caf%E9"},
      {"\xC2\xA0", "%A0"},
      {"\xC3", "%C3"},
      {"\xC3(", "%C3("},
      {"\xC1\x81", "%C1%81"},
      {"\xFF", "%FF"},
      {"\xE1\xA0\x80", "%u1800"},
      {"\xEF\xBF\xBD", "%uFFFD"},
      {"\xE2\x82\xAC", "%u20AC"},
      {"\xE0\xA0\x80", "%u0800"},
      {"\xED\x9F\xBF", "%uD7FF"},
      // Four bytes: the surrogate pair.
      {"\xF0\x9F\x98\x80", "%uD83D%uDE00"},
      {"\xF4\x8F\xBF\xBF", "%uDBFF%uDFFF"},
      // Overlong forms, surrogates, codes beyond U+10FFFF and cut-off sequences: single bytes.
      {"\xE0\x9F\xBF", "%E0%9F%BF"},
      {"\xED\xA0\x80", "%ED%A0%80"},
      {"\xF0\x8F\xBF\xBF", "%F0%8F%BF%BF"},
      {"\xF4\x90\x80\x80", "%F4%90%80%80"},
      {"\xF0\x9F\x98", "%F0%9F%98"},
      {"\xE2\x82", "%E2%82"},
  };
  for (const auto& [name, encoded] : cases) {
    EXPECT_EQ(WireFormat::encodeName(String(name)).str(), encoded) << name;
  }
}

// What "list" sends, sent back as an argument, names the same file.
TEST(EncodeName, WellFormedNamesRoundTripThroughTheDecoder) {
  // Protocol 4 with UTF-8 is the setting that undoes this encoding. Malformed names are left out
  // because they cannot come back: a lone C3 byte is sent as %C3, which decodes to the character
  // C3, two bytes in UTF-8.
  for (const char* name : {"plain.txt", "a b%c", "caf\xC3\xA9", "\xE2\x82\xAC 5.txt",
                           "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80", "\xF0\x9F\x98\x80.mp3",
                           "\xF4\x8F\xBF\xBF", "\xC2\x80\x7F\x01"}) {
    EXPECT_EQ(WireFormat::decodeArgument(WireFormat::encodeName(String(name)), 4, true).str(), name)
        << WireFormat::encodeName(String(name)).str();
  }
  // A lone or reversed surrogate escape stays a code of its own.
  EXPECT_EQ(WireFormat::decodeArgument(String("%uD83Dx"), 4, true).str(), "\xED\xA0\xBDx");
  // Joining needs the high half first; in this order each half is written as three bytes by
  // itself.
  EXPECT_EQ(WireFormat::decodeArgument(String("%uDE00%uD83D"), 4, true).str(),
            "\xED\xB8\x80\xED\xA0\xBD");
  // The pair counts as one code even without UTF-8, so it leaves one "_" and not two.
  EXPECT_EQ(WireFormat::decodeArgument(String("%uD83D%uDE00"), 4, false).str(), "_");
}

// A path is refused only if a whole component between slashes is "..": "a.." and "..." are
// ordinary names.
TEST(CheckPath, RefusesOnlyDotDotComponents) {
  for (const char* good : {"", "a", "a/b", "...", "..a", "a..", "/abs/path", "a/.../b", ".",
                           "a//b", "./a"}) {
    EXPECT_NO_THROW(WireFormat::checkPath(String(good))) << good;
  }
  for (const char* bad : {"..", "../a", "a/..", "a/../b", "/..", "../", "a/b/../.."}) {
    // Caught by hand instead of with EXPECT_THROW, so that the message can be compared as well.
    try {
      WireFormat::checkPath(String(bad));
      ADD_FAILURE() << bad << " passed";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message.str(), "file name contains /../") << bad;
    }
  }
}

TEST(ParseSize, DigitsOnly) {
  EXPECT_EQ(AnnouncedBytes::parseCount(String("0")), 0);
  EXPECT_EQ(AnnouncedBytes::parseCount(String("10")), 10);
  // More than 32 bits can hold, so sizes beyond 4 GB must come through whole.
  EXPECT_EQ(AnnouncedBytes::parseCount(String("12345678901")), 12345678901LL);
  // The last value would fit into a signed 64-bit integer and is refused all the same, so the
  // limit lies below that of the type.
  for (const char* bad : {"", "x", "-1", "1x", " 1", "1234567890123456789"}) {
    EXPECT_THROW(AnnouncedBytes::parseCount(String(bad)), Exception) << bad;
  }
}

}  // namespace
}  // namespace servertest
