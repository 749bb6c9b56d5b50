// The status page's tables, the recent sessions and the configuration error text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>

#include "FakeStatusSource.h"
#include "WebTestConfig.h"
#include "config/Config.h"
#include "web/Status.h"
#include "web/StatusSource.h"

namespace {

using webtest::drive;
using webtest::FakeSource;
using ::testing::HasSubstr;
using ::testing::Not;

// Opening tag of a plain table cell. The colour is itself a translation key, and the tests compare
// the tables before any translation, so the i18n markers stay in every expected string.
constexpr const char* kCell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";

// `status` is built once, on a reference to the fixture's configuration, so a later useConfig()
// changes what the same object shows. `source` stands before `status` and therefore outlives it,
// which matters because `status` is handed its address.
class StatusTest : public webtest::WebFixture {
 protected:
  // Attaches the source but writes no configuration: each test calls useConfig() itself before it
  // asks for a table.
  void SetUp() override { status.setSource(&source); }

  FakeSource source;
  Status status{config(), log()};
};

TEST_F(StatusTest, WritersShowStateTimeLeftAndProgress) {
  useConfig("CDwriters=0,0,0;0,1,0;0,2,0;0,3,0\n");
  source.writers[0] = drive(DriveState::Writing, 37);
  source.writers[1] =
      drive(DriveState::Reserved, 0, std::time(nullptr) + 299, "<b>eve</b>@10.0.0.7");
  source.writers[2] = drive(DriveState::Free);
  source.writers[3] = drive(static_cast<DriveState>(9), 12);
  const std::string table = status.writersTable().str();

  // Drives are numbered from 0, as in the JSON status and everywhere else.
  EXPECT_THAT(table, HasSubstr(std::string("<tr>") + kCell + "0</td>" + kCell + "unknown</td>" +
                               kCell + "<i18n>writing</i18n> (cdrecord)</td>" + kCell +
                               "&nbsp;37%<span class=\"bar\"><span style=\"width:37%\">"));
  EXPECT_THAT(table, HasSubstr("<i18n>reserved</i18n> <i18n>by</i18n> &lt;b&gt;eve&lt;/b&gt;@10.0.0.7</td>"));
  EXPECT_TRUE(table.find(std::string(kCell) + "00:04:59</td>") != std::string::npos ||
              table.find(std::string(kCell) + "00:04:58</td>") != std::string::npos)
      << table;
  EXPECT_THAT(table, HasSubstr(std::string(kCell) + "<i18n>free</i18n></td>" + kCell + "&nbsp;</td></tr>"));
  // An unknown state shows no text and no bar.
  EXPECT_THAT(table, HasSubstr(std::string(kCell) + "</td>" + kCell + "&nbsp;12%</td></tr>"));
  EXPECT_THAT(table, Not(HasSubstr("<b>")));

  useConfig("CDwriters=0,0,0;0,1,0\nshowUsers=false\n");
  const std::string hidden = status.writersTable().str();
  EXPECT_THAT(hidden, HasSubstr("<i18n>reserved</i18n></td>"));
  EXPECT_THAT(hidden, Not(HasSubstr("eve")));

  // Without drive records there are no rows to show.
  status.setSource(nullptr);
  EXPECT_EQ(status.writersTable().str(), "");
}

TEST_F(StatusTest, ReadersOnlyWithCopySupport) {
  useConfig("CDROMs=1,0,0\n");
  source.readers[0] = drive(DriveState::Reading);
  EXPECT_EQ(status.readersTable().str(),
            std::string("<tr>") + kCell + "0</td>" + kCell + "1,0,0</td>" + kCell +
                "<i18n>reading</i18n></td></tr>\n");
  useConfig("CDROMs=1,0,0\ncopySupport=false\n");
  EXPECT_EQ(status.readersTable().str(), "");
}

// Each state in the row of a writer and of a reader: its name, and for a writer at work the
// percent with its bar. States a drive of the kind never has show no name.
TEST_F(StatusTest, EveryDriveStateShowsByItsName) {
  useConfig("CDwriters=0,0,0\nCDROMs=1,0,0\n");
  const struct {
    DriveState state;
    const char* writer;  // the writer's state cell, "" for none
    bool bar;
    const char* reader;
  } cases[] = {
      {DriveState::Free, "<i18n>free</i18n>", false, "<i18n>free</i18n>"},
      {DriveState::Reserved, "<i18n>reserved</i18n> <i18n>by</i18n> ann@host", false,
       "<i18n>reserved</i18n>"},
      {DriveState::Blanking, "<i18n>blanking CD-RW</i18n> (cdrecord)", true, ""},
      {DriveState::CreatingImage, "<i18n>creating image</i18n> (mkisofs)", true, ""},
      {DriveState::Writing, "<i18n>writing</i18n> (cdrecord)", true, ""},
      {DriveState::Fixating, "<i18n>fixating</i18n> (cdrecord)", true, ""},
      {DriveState::Verifying, "<i18n>verifying</i18n>", true, ""},
      {DriveState::Reading, "", false, "<i18n>reading</i18n>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    source.writers[0] = drive(c.state, 64, std::time(nullptr) + 60, "ann@host");
    source.readers[0] = drive(c.state);
    const std::string writers = status.writersTable().str();
    const std::string stateCell = std::string(kCell) + "unknown</td>" + kCell + c.writer + "</td>";
    EXPECT_THAT(writers, HasSubstr(stateCell)) << writers;
    EXPECT_EQ(writers.find("<span class=\"bar\"><span style=\"width:64%\">") != std::string::npos,
              c.bar)
        << writers;
    EXPECT_EQ(status.readersTable().str(), std::string("<tr>") + kCell + "0</td>" + kCell +
                                               "1,0,0</td>" + kCell + c.reader + "</td></tr>\n");
  }
}

TEST_F(StatusTest, ConnectionsAndStoreCounters) {
  useConfig("maxOpenConnections=7\n");
  source.connections = 2;
  source.storeSnapshot = StoreSnapshot{4, 1, 3 * 1024 + 1023, 1600 * 1024};
  EXPECT_EQ(status.connectionsTable().str(),
            std::string("<tr>\n") + kCell + "<i18n>Connections</i18n></td>" + kCell + "2</td>" +
                kCell + "7</td></tr><tr>\n" + kCell + "<i18n>Projects</i18n></td>" + kCell +
                "1</td>" + kCell + "2</td></tr>\n");
  // Sizes in units of 1000 as every size a person reads; the configured limits (800 and 1600
  // units of 1024 x 1024 bytes) as well.
  EXPECT_EQ(status.storeTable().str(),
            std::string("<tr>") + kCell + "4 <i18n>projects</i18n></td>" + kCell +
                "839 MB <i18n>per project</i18n></td></tr><tr>" + kCell +
                "4<i18n>decimalSeparator</i18n>2 MB</td>" + kCell +
                "1<i18n>decimalSeparator</i18n>7 GB</td></tr>\n");
  source.storeSnapshot = StoreSnapshot{1, 1, 0, 1600 * 1024};
  EXPECT_THAT(status.storeTable().str(),
              HasSubstr(std::string("<tr>") + kCell + "1 <i18n>project</i18n></td>"));
}

TEST_F(StatusTest, SessionsFileFillsTheRingNewestFirst) {
  useConfig();
  std::string lines;
  for (int i = 1; i <= 12; ++i) {
    char line[256];
    // Even numbers succeed with 3 MB, odd ones fail with a result of several words, which
    // the file keeps as one and the table shows as failed.
    std::snprintf(line, sizeof line, "2026120%d 10:00:%02d user%-16d 00:00:00 00:01:00 %10d S %s\n",
                  i % 10, i, i, i % 2 == 0 ? 3 * 1048576 : 0, i % 2 == 0 ? "OK" : "may_not_fit");
    lines += line;
  }
  lines += "20261201 10:00:00 broken 00:00:00 00:01:00 many S OK\n";
  writeWebFile("log/sessions", lines);
  status.loadSessions();

  const std::string table = status.sessionsTable().str();
  EXPECT_THAT(table, HasSubstr("<th><i18n>No</i18n></th><th><i18n>Date</i18n></th>"));
  size_t newest = table.find(std::string("<tr>") + kCell + "12</td>" + kCell + "2026-12-02</td>" +
                             kCell + "10:00:12</td><td align=\"center\" bgcolor=" +
                             "\"<i18n>colorTableCellBackground</i18n>\">user12</td>" +
                             "<td align=\"right\" bgcolor=\"<i18n>colorTableCellBackground</i18n>\"" +
                             " title=\"3145728 <i18n>bytes</i18n>\">3<i18n>decimalSeparator</i18n>1 MB" +
                             "</td>" + kCell + " OK</td></tr>\n");
  size_t oldest = table.find(std::string(kCell) + "3</td>");
  ASSERT_NE(newest, std::string::npos) << table;
  ASSERT_NE(oldest, std::string::npos) << table;
  EXPECT_LT(newest, oldest);
  EXPECT_THAT(table, HasSubstr(std::string(kCell) + "<i18n>failed</i18n></td>"));
  EXPECT_THAT(table, Not(HasSubstr("fit")));
  EXPECT_THAT(table, Not(HasSubstr(std::string(kCell) + "2</td>")));
  EXPECT_THAT(table, Not(HasSubstr("broken")));

  // Six successful sessions of 3 MiB before start-up, none since: the amounts in a unit that
  // fits them, not "0 GB".
  const std::string sessionsRow = std::string("<tr>") + kCell + "<i18n>Sessions</i18n></td>";
  const std::string writtenRow = std::string("<tr>") + kCell + "<i18n>Written</i18n></td>";
  EXPECT_EQ(status.statisticsTable().str(),
            sessionsRow + kCell + "0</td>" + kCell + "6</td></tr>\n" + writtenRow + kCell +
                "0 B</td>" + kCell + "19 MB</td></tr>\n");
  // One more of 2 GiB since.
  status.addSession("20261221", "01:02:03", "me@10.0.0.1", 2048LL * 1048576, JobResult::ok());
  EXPECT_EQ(status.statisticsTable().str(),
            sessionsRow + kCell + "1</td>" + kCell + "7</td></tr>\n" + writtenRow + kCell +
                "2<i18n>decimalSeparator</i18n>1 GB</td>" + kCell +
                "2<i18n>decimalSeparator</i18n>2 GB</td></tr>\n");
  EXPECT_THAT(status.sessionsTable().str(), HasSubstr(std::string(kCell) + "13</td>"));
}

// Dates and sizes as people read them, the exact byte count in the cell's title.
TEST_F(StatusTest, SessionRowsShowReadableDatesAndSizes) {
  useConfig();
  const struct {
    int64_t bytes;
    const char* shown;
  } sizes[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1<i18n>decimalSeparator</i18n>0 kB"},
      {3 * 1048576, "3<i18n>decimalSeparator</i18n>1 MB"},
      {9960000, "10 MB"},  // 9.96 MB: whole numbers from 10 on
      {736970752, "737 MB"},  // a CD of 80 minutes, as kiln names it
      {999999999, "1<i18n>decimalSeparator</i18n>0 GB"},  // not "1000 MB"
      {4700372992LL, "4<i18n>decimalSeparator</i18n>7 GB"},
  };
  for (const auto& size : sizes) {
    status.addSession("20261221", "01:02:03", "anna", size.bytes, JobResult::ok());
    const std::string table = status.sessionsTable().str();
    const std::string newest = table.substr(table.find("<tr><td"));
    EXPECT_THAT(newest, HasSubstr(std::string("title=\"") + std::to_string(size.bytes) +
                                  " <i18n>bytes</i18n>\">" + size.shown + "</td>"))
        << size.bytes;
    EXPECT_THAT(newest, HasSubstr(std::string(kCell) + "2026-12-21</td>"));
  }
  // A date of another form stays as it came.
  status.addSession("2026-1-5", "01:02:03", "anna", 0, JobResult::ok());
  EXPECT_THAT(status.sessionsTable().str(), HasSubstr(std::string(kCell) + "2026-1-5</td>"));
}

TEST_F(StatusTest, SessionRowsEscapeWhatClientsSent) {
  useConfig();
  status.addSession("20261221", "01:02:03", "<script>alert(1)</script>@10.0.0.1", 0,
                    JobResult::failed("cannot open \"<x>\""));
  const std::string table = status.sessionsTable().str();
  EXPECT_THAT(table, Not(HasSubstr("<script>")));
  EXPECT_THAT(table, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;@10.0.0.1"));
  // A failure's text does not reach the page at all.
  EXPECT_THAT(table, Not(HasSubstr("&lt;x&gt;")));
  EXPECT_THAT(table, HasSubstr(std::string(kCell) + "<i18n>failed</i18n></td>"));

  useConfig("showUsers=off\n");
  status.addSession("20261221", "01:02:04", "bob@10.0.0.2", 0, JobResult::ok());
  const std::string hidden = status.sessionsTable().str();
  EXPECT_THAT(hidden, HasSubstr("\"<i18n>colorTableCellBackground</i18n>\"><i18n>anonymous</i18n></td>"));
  EXPECT_THAT(hidden, Not(HasSubstr("bob")));
}

// The table is public, whatever showUsers says: a failure shows as failed, without the
// names, paths and words of the session that its text may carry, whether the row comes
// from a job of this run or from the statistics file.
TEST_F(StatusTest, FailuresShowNothingOfTheUsersSession) {
  const char* failures[] = {
      "mkisofs would leave out 1 file: alice-hiv-test-result.pdf (name too long)",
      "symbolic link alice-diary points outside the session",
      "may not fit",
      "cannot read alice-OK-list.txt",
  };
  std::string lines;
  for (const char* failure : failures) {
    std::string word = failure;
    std::replace(word.begin(), word.end(), ' ', '_');
    lines += "20261201 10:00:00 bob 00:00:00 00:01:00 0 S " + word + "\n";
  }
  lines += "20261201 10:00:01 bob 00:00:00 00:01:00 1048576 S OK\n";
  for (const char* showUsers : {"on", "off"}) {
    SCOPED_TRACE(showUsers);
    useConfig(std::string("showUsers=") + showUsers + "\n");
    writeWebFile("log/sessions", lines);
    Status fresh(config(), log());
    fresh.loadSessions();
    for (const char* failure : failures) {
      fresh.addSession("20261221", "01:02:03", "bob@10.0.0.2", 0, JobResult::failed(failure), "S");
    }
    fresh.addSession("20261221", "01:02:04", "bob@10.0.0.2", 1048576, JobResult::ok(), "S");
    const std::string table = fresh.sessionsTable().str();
    EXPECT_THAT(table, Not(HasSubstr("alice")));
    EXPECT_THAT(table, Not(HasSubstr("mkisofs")));
    EXPECT_THAT(table, Not(HasSubstr("fit")));
    // Four failures from the file and four of this run; the two successes as before.
    size_t failed = 0;
    for (size_t at = table.find("<i18n>failed</i18n></td>"); at != std::string::npos;
         at = table.find("<i18n>failed</i18n></td>", at + 1)) {
      ++failed;
    }
    EXPECT_EQ(failed, 8u) << table;
    EXPECT_THAT(table, HasSubstr(std::string(kCell) + " OK</td>"));
    EXPECT_THAT(table, HasSubstr(std::string(kCell) + "OK</td>"));
    // Only the successes count: one since start-up, two in all.
    EXPECT_THAT(fresh.statisticsTable().str(),
                HasSubstr(std::string(kCell) + "<i18n>Sessions</i18n></td>" + kCell + "1</td>" +
                          kCell + "2</td>"));
  }
}

// A result read from a record: "OK" in any case, with the blanks around it that the file's
// separator leaves, is a success; any other text, one with "OK" inside included, a failure.
// The text stays as it came, for the files; the pages show it only for a success.
TEST(JobResultTest, ARecordsTextIsASuccessOnlyForOK) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"OK", true},      {"ok", true},      {"oK", true},
      {" OK", true},     {"\tOK \t", true}, {"", false},
      {"O K", false},    {"OK!", false},    {"OKAY", false},
      {"NOT OK", false}, {"K", false},      {"cannot read alice-OK-list.txt", false},
  };
  for (const auto& c : cases) {
    const JobResult result = JobResult::fromText(c.text);
    EXPECT_EQ(result.succeeded(), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(result.text().str(), c.text);
    EXPECT_EQ(result.shown().str(), c.ok ? c.text : "failed") << '"' << c.text << '"';
  }
  // Made where the job ended, a result is what it was made as, whatever its text says.
  EXPECT_TRUE(JobResult::ok().succeeded());
  EXPECT_EQ(JobResult::ok().text().str(), "OK");
  EXPECT_FALSE(JobResult::failed("OK").succeeded());
  EXPECT_EQ(JobResult::failed("OK").shown().str(), "failed");
}

TEST_F(StatusTest, ConfigErrorShowsMessageAndHintUntilTheDirectoryExists) {
  useConfig();
  const std::string missing = configDir() + "/no-home";
  useConfig("homeDir=" + missing + "\n");
  ASSERT_TRUE(config().configError());

  status.reloadIfBroken();
  const std::string text = status.configError().str();
  EXPECT_THAT(text, HasSubstr("<h2>Server Configuration Error</h2>\n<h3>homeDir " + missing +
                              " does not exist</h3>\n"));
  EXPECT_THAT(text, HasSubstr("<table bgcolor=#E0E0E0 cellpadding=10 width=100%><tr><td>\nmkdir -p " +
                              missing));
  EXPECT_THAT(text, HasSubstr("\n</td></tr></table>\n"));
  EXPECT_THAT(text, HasSubstr("<h3>Reload this page to try again!</h3>\n"));
  EXPECT_EQ(source.initCalls, 0);

  std::filesystem::create_directories(missing);
  // Reading the error reloads nothing: the mended directory is seen by the next reload.
  EXPECT_THAT(status.configError().str(), HasSubstr("<h2>Server Configuration Error</h2>\n"));
  EXPECT_EQ(source.initCalls, 0);
  status.reloadIfBroken();
  EXPECT_EQ(status.configError().str(), "");
  EXPECT_EQ(source.initCalls, 1);
  status.reloadIfBroken();
  EXPECT_EQ(status.configError().str(), "");
  EXPECT_EQ(source.initCalls, 1);

  status.setSource(nullptr);
  EXPECT_THAT(status.configError().str(), HasSubstr("<h1>Problem: store == NULL</h1>"));
}

}  // namespace
