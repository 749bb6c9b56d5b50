// The verify step in the test's process: the disc the virtual drive wrote against the
// session's tree, and what the verify program's lines become for the client.
#include <gmock/gmock.h>

#include "VdriveJobSupport.h"
#include "jobs/Burn.h"
#include "jobs/Drives.h"
#include "jobs/Verify.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace jobtest {
namespace {

class VerifyJobTest : public VdriveJobFixture {
 protected:
  void SetUp() override {
    VdriveJobFixture::SetUp();
    drive_.set("medium", "CD-R");
  }
  /// The "Kilncheck" lines the client was sent.
  std::vector<std::string> kilncheckLines() const {
    std::vector<std::string> out;
    for (const std::string& line : client.lines) {
      if (line.rfind("Kilncheck ", 0) == 0) out.push_back(line);
    }
    return out;
  }
};

// A burn that asks for the verify runs it on the written disc; a byte changed in the tree
// afterwards is found when the disc is verified again.
TEST_F(VerifyJobTest, BurnVerifiesTheDiscAndAChangedFileIsAnError) {
  sessionOf({{"docs/notes.txt", "MARKER-notes\n"}, {"b.bin", std::string(70000, 'b')}});
  client.request.options.verify = true;

  Burn(client.job()).burnSession();

  EXPECT_THAT(client.lines, Contains("HINT verifying"));
  EXPECT_THAT(kilncheckLines(), Contains(HasSubstr("matches")))
      << ::testing::PrintToString(client.lines);
  EXPECT_THAT(client.lines, Contains(StartsWith("HINT percentDone ")));

  writeTrackFile("docs/notes.txt", "MARKER-notez\n");
  client.lines.clear();
  client.held.writer = 0;
  const std::string failure =
      failureOf([&] { Verify::run(client.job(), Verify::Source::kSession); });
  EXPECT_EQ(failure, "1 verify errors") << ::testing::PrintToString(client.lines);
  EXPECT_THAT(kilncheckLines(), Not(Contains(HasSubstr("matches"))));
}

// Nothing is read back for a simulated write (the user's laser off or the configuration's)
// nor for a session without an image or a tree.
TEST_F(VerifyJobTest, NothingToCompareSkipsTheVerify) {
  struct Case {
    const char* name;
    bool laserOff;
    const char* config;
    bool withTrack;
  };
  for (const Case& c : {Case{"laser off", true, "", true},
                        Case{"configuration's laser off", false, "laser=false", true},
                        Case{"no track", false, "", false}}) {
    SCOPED_TRACE(c.name);
    configure({c.config});
    if (c.withTrack) {
      sessionOf({{"notes.txt", "MARKER-notes\n"}});
    } else {
      sessionOf({});
    }
    client.lines.clear();
    client.held.writer = 0;
    client.request.options.laserOff = c.laserOff;
    EXPECT_EQ(failureOf([&] { Verify::run(client.job(), Verify::Source::kSession); }), "");
    EXPECT_THAT(client.lines, Not(Contains("HINT verifying")));
  }
}

}  // namespace
}  // namespace jobtest
