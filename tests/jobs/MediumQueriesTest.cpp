// The table of contents, ATIP and multi-session queries against a scripted cdrecord.
#include <gtest/gtest.h>

#include "JobTestSupport.h"
#include "core/Exception.h"
#include "jobs/MediumQueries.h"
#include "media/MediumInfo.h"

namespace {

using drivetest::DriveFixture;
using jobtest::JobHarness;

class MediumQueriesTest : public DriveFixture {
 protected:
  // Takes a reference to the fixture's configuration pointer, not the configuration, which is
  // looked up when job() is called; it may therefore be built before SetUp has run.
  JobHarness client{config_, log_};
  void SetUp() override {
    DriveFixture::SetUp();
    client.held.writer = 1;
  }
};

// Only the first line of output is read. The hint carries both numbers doubled, 11702 becoming
// 23404, while held.medium keeps them as read. A start beyond the next address (12000,11702) fails
// but is still stored.
TEST_F(MediumQueriesTest, MsinfoCases) {
  struct Case {
    const char* output;
    const char* hint;  // nullptr: fails with `failure`
    int start;         // -1: the query learnt nothing
    int next;
    const char* failure = "invalid session offset";
  };
  const Case cases[] = {
      {"0,11702\n", "HINT msinfo 0 23404", 0, 11702},
      {"12000,11702\n", nullptr, 12000, 11702},
      {"wodim: Cannot read session offset\n0,11702\n", "HINT msinfo 0 0", 0, 0},
      {"", "HINT msinfo 0 0", 0, 0},
      {"23404,35106\nmore\n", "HINT msinfo 46808 70212", 23404, 35106},
      // A disc that holds sessions and takes no further one.
      {"wodim: Cannot read first writable address\n", nullptr, -1, -1, "disc is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    answer("msinfo", c.output, 0);
    client.lines.clear();
    // Clears what the case before stored; otherwise 23404 and 35106 could still stand where the
    // closed disc must show -1.
    client.held.medium = MediumInfo();
    if (c.hint == nullptr) {
      try {
        MediumQueries::readMsinfo(client.job());
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_EQ(e.message.str(), c.failure);
      }
      // A failing query must throw before it tells the client anything.
      EXPECT_TRUE(client.lines.empty());
    } else {
      MediumQueries::readMsinfo(client.job());
      EXPECT_EQ(client.lines, std::vector<std::string>{c.hint});
    }
    EXPECT_EQ(client.held.medium.lastSessionStart, c.start);
    EXPECT_EQ(client.held.medium.nextWritableAddress, c.next);
  }
  // The query runs on the connection's writer.
  EXPECT_EQ(calls().front(), "dev=0,1,0 -msinfo");
}

TEST_F(MediumQueriesTest, TableOfContentsSetsTheBlankFlag) {
  answer("toc",
         "first: 1 last 1\n"
         "track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1\n"
         "track:lout lba:     11702 (    46808) 02:38:02 adr: 1 control: 4 mode: -1\n");
  MediumQueries::readTOC(client.job());
  EXPECT_EQ(client.held.medium.isBlank, 0);
  // A blank disc lists no track and cdrecord fails: the flag says blank all the same.
  answer("toc", "wodim: Cannot read TOC header\n  track: is not at the start\n", 255);
  // The second line holds "track:" only after leading spaces, so it does not count as a track, and
  // the exit status 255 raises no exception.
  MediumQueries::readTOC(client.job());
  EXPECT_EQ(client.held.medium.isBlank, 1);
  EXPECT_EQ(calls().back(), "dev=0,1,0 -toc");
}

TEST_F(MediumQueriesTest, AtipGoesThroughTheParser) {
  answer("atip",
         "ATIP info from disk:\n  Indicated writing power: 5\n  Is erasable\n"
         "  ATIP start of lead out: 359849 (79:59/74)\nManuf. index: 3\n");
  MediumQueries::readATIP(client.job());
  EXPECT_EQ(client.held.medium.erasable, 1);
  EXPECT_EQ(client.held.medium.manufIndex, 3);
  // One query runs one child process, and the connection's counter has to show it.
  EXPECT_EQ(client.held.childCounter, 1);
}

}  // namespace
