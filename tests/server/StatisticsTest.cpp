#include "jobs/Statistics.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "MailStandIn.h"
#include "media/Mail.h"
#include "ServerFixture.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace servertest {
namespace {

// 2026-12-21 01:02:03 UTC.
constexpr time_t kStart = 1797814923;

std::vector<std::string> wordsOf(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

class StatisticsTest : public ServerTest {
 protected:
  StatisticsTest() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    context.publish(&statistics);
    job.connectionStart = kStart;
    job.userName = "anna";
    job.clientUserName = "Anna Berg";
    job.peerName = "192.0.2.7";
    job.writeStart = ::time(nullptr);
    job.manufacturerIndex = 3;
    job.blocksTotal = 359849;
    job.blocksCurrent = 359849;
    job.blocksRemaining = 358849;  // 1000 blocks written
    job.writeSpeed = 8;
  }
  ~StatisticsTest() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  void mailTo(const std::string& address) { configure({{"eMailOnError", address}}); }
  std::string file(const char* name) { return readFile(work / name); }

  // The rows go to `sessionRow`, which a test sets to see them; the mail to the mail program.
  Statistics::Outlets outlets() {
    Statistics::Outlets o;
    o.sessionRow = [this](const String& date, const String& time, const String& user, int64_t bytes,
                          const char* kind, const JobResult& result) {
      if (sessionRow) sessionRow(date, time, user, bytes, kind, result);
    };
    o.mail = [this](const String& subject, const String& address, const std::string& body) {
      return Mail::send(log, subject, address, body);
    };
    return o;
  }
  Statistics::SessionRow sessionRow;
  Statistics statistics{config(), log, outlets()};
  ServerContext context{config(), log};
  Statistics::Job job;
};

TEST_F(StatisticsTest, DurationDropsWholeDays) {
  struct Case {
    time_t seconds;
    const char* text;
  };
  const Case cases[] = {{0, "00:00:00"},         {59, "00:00:59"},    {3600 + 61, "01:01:01"},
                        {86399, "23:59:59"},     {86400, "00:00:00"}, {25 * 3600, "01:00:00"},
                        {25 * 3600 + 7, "01:00:07"}};
  for (const Case& c : cases) EXPECT_EQ(Statistics::duration(c.seconds).str(), c.text);
}

TEST_F(StatisticsTest, ConnectsLine) {
  EXPECT_EQ(Statistics::connectsLine(kStart, "anna", kStart + 25 * 3600, 1234567).str(),
            "20261221 01:02:03 anna                 01:00:00    1234567\n");
  // A user name longer than the column widens it.
  EXPECT_EQ(Statistics::connectsLine(kStart, "a-very-long-user-name-indeed", kStart + 5, 0).str(),
            "20261221 01:02:03 a-very-long-user-name-indeed 00:00:05          0\n");
}

TEST_F(StatisticsTest, SessionsLineFieldByField) {
  job.writeStart = kStart + 100;
  std::string line = Statistics::sessionsLine(job, Statistics::Record::kFileTree,
                                              JobResult::failed("may not fit"), kStart + 100 + 75)
                         .str();
  EXPECT_EQ(line, "20261221 01:02:03 anna                 00:00:00 00:01:15    2048000 S "
                  "may_not_fit\n");
  EXPECT_THAT(wordsOf(line), ElementsAre("20261221", "01:02:03", "anna", "00:00:00", "00:01:15",
                                         "2048000", "S", "may_not_fit"));
}

// A name the client chose (its "user" line may carry escaped blanks and line feeds) and an
// error text over several lines stay one word each, so that every record is one line whose
// user is its third word and whose byte count is its sixth.
TEST_F(StatisticsTest, ClientTextsCannotSplitOrShiftARecord) {
  const std::string forged = "\n20261221 01:02:03 x 00:00:00 00:00:00 99999999999 S OK";
  job.userName = String("Windows XP-me-Anna" + forged);
  job.writeStart = kStart;
  const struct {
    std::string line;
    size_t words;
  } records[] = {
      {Statistics::sessionsLine(job, Statistics::Record::kFileTree,
                                JobResult::failed("cannot\nread\ttrack"), kStart)
           .str(),
       8},
      {Statistics::connectsLine(kStart, job.userName, kStart, 5).str(), 5},
      {Statistics::cdinfoLine(job, JobResult::failed("cannot\r\nread")).str(), 10},
  };
  for (const auto& r : records) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(r.line.find('\n'), r.line.size() - 1);
    EXPECT_EQ(r.line.find_first_of("\t\r"), std::string::npos);
    EXPECT_EQ(wordsOf(r.line).size(), r.words);
  }
  std::vector<std::string> words = wordsOf(records[0].line);
  EXPECT_EQ(words[2], "Windows_XP-me-Anna_20261221_01:02:03_x_00:00:00_00:00:00_99999999999_S_OK");
  EXPECT_EQ(words[5], "2048000");
  EXPECT_EQ(words[7], "cannot_read_track");
}

TEST_F(StatisticsTest, BytesWritten) {
  struct Case {
    const char* kind;
    int sectorSize, current, remaining;
    int64_t bytes;
  };
  const Case cases[] = {
      {"S", 2048, 359849, 358849, 2048000},
      {"S", 2048, 1000, 1000, 0},             // nothing written
      {"S", 2048, 1000, 2000, 0},             // remaining above current
      {"S", 2352, 1001, 0, 2002 * 1024},      // a data job counts its sectors as 512-byte quarters
      {"S", 512, 1001, 0, 500 * 1024},        // the halving rounds down before the KB become bytes
      {"S", 2048, 2295104, 0, 4700372992LL},  // a full DVD needs 64 bits
      {"C", 2048, 1200, 0, 2457600},
      // An audio block holds 2352 bytes, whatever sector size the medium reported: 1200
      // blocks are the 2822400 bytes of 16 s of CD audio.
      {"I", 2048, 1200, 0, 2822400},
      {"I", 2352, 1001, 1, 2352000},
      {"I", 2048, 1000, 1000, 0},
      {"I", 2048, 359849, 0, 846364848LL},  // 80 minutes
  };
  for (const Case& c : cases) {
    job.sectorSize = c.sectorSize;
    job.blocksCurrent = c.current;
    job.blocksRemaining = c.remaining;
    EXPECT_EQ(Statistics::bytesWritten(job, Statistics::recordOf(c.kind)), c.bytes)
        << c.kind << " " << c.current << " " << c.remaining;
  }
}

// What an audio job's records and counters hold: the audio bytes, in the sessions file's
// format and on the status page's row.
TEST_F(StatisticsTest, AudioJobCountsItsAudioBytesEverywhere) {
  job.blocksCurrent = 1200;
  job.blocksRemaining = 0;
  int64_t rowBytes = -1;
  sessionRow = [&](const String&, const String&, const String&, int64_t bytes, const char*,
                   const JobResult&) { rowBytes = bytes; };
  statistics.logSession(job, Statistics::Record::kTracks, JobResult::ok());
  const std::vector<std::string> words = wordsOf(file("sessions"));
  ASSERT_EQ(words.size(), 8u) << file("sessions");
  EXPECT_EQ(words[5], "2822400");
  EXPECT_EQ(words[6], "I");
  EXPECT_EQ(rowBytes, 2822400);
  EXPECT_EQ(statistics.counters.snapshot().bytesWritten, 2822400);
}

TEST_F(StatisticsTest, CDinfosLine) {
  EXPECT_EQ(Statistics::cdinfoLine(job, JobResult::ok()).str(),
            "3      -1   -1        unknown  R 359849 359849 358849  8 OK\n");
  job.erasable = true;
  job.manufacturerIndex = -1;
  job.blocksTotal = job.blocksCurrent = job.blocksRemaining = 0;
  job.writeSpeed = 1;
  EXPECT_EQ(Statistics::cdinfoLine(job, JobResult::failed("Invalid medium!")).str(),
            "-1     -1   -1        unknown RW      0      0      0  1 Invalid_medium!\n");
}

TEST_F(StatisticsTest, FailedJobWritesBothFilesTheRowAndTheMail) {
  MailStandIn mail;
  mailTo("admin@example.org");
  std::vector<std::string> rows;
  sessionRow = [&rows](const String& date, const String& time, const String& user, int64_t bytes,
                       const char* kind, const JobResult& result) {
    rows.push_back(date.str() + "|" + time.str() + "|" + user.str() + "|" +
                   std::to_string(bytes) + "|" + kind + "|" + result.text().str());
  };
  time_t before = ::time(nullptr);
  statistics.logSession(job, Statistics::Record::kFileTree, JobResult::failed("may not fit"));

  std::vector<std::string> words = wordsOf(file("sessions"));
  ASSERT_EQ(words.size(), 8u);
  EXPECT_EQ(words[0] + " " + words[1], "20261221 01:02:03");
  EXPECT_EQ(words[2], "anna");
  EXPECT_EQ(words[3], "00:00:00");
  EXPECT_EQ(words[5], "2048000");
  EXPECT_EQ(words[6], "S");
  EXPECT_EQ(words[7], "may_not_fit");
  EXPECT_THAT(file("CDinfos"), HasSubstr(" 8 may_not_fit\n"));

  // The row tells the end of the job, the job's user as the record names it, and the result
  // with its blanks.
  ASSERT_EQ(rows.size(), 1u);
  std::string end = Statistics::timestamp(before).str();
  std::string endAfter = Statistics::timestamp(::time(nullptr)).str();
  EXPECT_THAT(rows[0], ::testing::AnyOf(end.substr(0, 8) + "|" + end.substr(9) +
                                            "|anna|2048000|S|may not fit",
                                        endAfter.substr(0, 8) + "|" + endAfter.substr(9) +
                                            "|anna|2048000|S|may not fit"));

  EXPECT_EQ(mail.calls(), 1);
  EXPECT_EQ(mail.args(), "-s\nCD-Writer-Error\nadmin@example.org\n");
  EXPECT_EQ(mail.input(), "20261221 01:02:03 anna S may not fit\n");
}

TEST_F(StatisticsTest, NoMailForSuccessOrWithoutAnAddress) {
  MailStandIn mail;
  mailTo("admin@example.org");
  // Any case of OK is success.
  statistics.logSession(job, Statistics::Record::kTracks, JobResult::fromText("ok"));
  mailTo("");
  statistics.logSession(job, Statistics::Record::kCopy,
                        JobResult::failed("unknown cdrecord error"));
  EXPECT_EQ(mail.calls(), 0);
  std::istringstream in(file("sessions"));
  std::vector<std::string> kinds;
  for (std::string line; std::getline(in, line);) kinds.push_back(wordsOf(line)[6]);
  EXPECT_THAT(kinds, ElementsAre("I", "C"));
  EXPECT_THAT(file("CDinfos"), HasSubstr(" ok\n"));
  EXPECT_THAT(file("CDinfos"), HasSubstr(" unknown_cdrecord_error\n"));
}

// The job's result decides, not its text: a failure whose text reads "OK" is mailed,
// counted as failed and shown as failed, while the files keep its text.
TEST_F(StatisticsTest, AFailureIsAFailureWhateverItsText) {
  MailStandIn mail;
  mailTo("admin@example.org");
  std::vector<bool> rows;
  sessionRow = [&rows](const String&, const String&, const String&, int64_t, const char*,
                       const JobResult& result) { rows.push_back(result.succeeded()); };
  statistics.logSession(job, Statistics::Record::kCopy, JobResult::failed("OK"));
  EXPECT_EQ(mail.calls(), 1);
  EXPECT_EQ(mail.input(), "20261221 01:02:03 anna C OK\n");
  EXPECT_THAT(rows, ElementsAre(false));
  const JobCounters::Snapshot s = statistics.counters.snapshot();
  EXPECT_EQ(s.ok[JobCounters::kCopy], 0);
  EXPECT_EQ(s.failed[JobCounters::kCopy], 1);
  EXPECT_EQ(wordsOf(file("sessions")).back(), "OK");
}

TEST_F(StatisticsTest, UnopenableSessionsFileSkipsEverythingElse) {
  MailStandIn mail;
  mailTo("admin@example.org");
  ::mkdir((work / "sessions").c_str(), 0700);  // a directory cannot be appended to
  int rows = 0;
  sessionRow = [&rows](const String&, const String&, const String&, int64_t, const char*,
                       const JobResult&) { ++rows; };
  statistics.logSession(job, Statistics::Record::kFileTree,
                        JobResult::failed("Hardware error. Try again!"));
  EXPECT_EQ(rows, 0);
  EXPECT_FALSE(exists(work / "CDinfos"));
  EXPECT_EQ(mail.calls(), 0);
}

// A record that cannot be written (here the file is the always-full device) is logged with
// the file and the reason; the job's other records and its mail still go out.
TEST_F(StatisticsTest, UnwritableRecordIsLoggedAndTheRestGoesOn) {
  MailStandIn mail;
  mailTo("admin@example.org");
  ASSERT_EQ(::symlink("/dev/full", (work / "sessions").c_str()), 0);
  statistics.logSession(job, Statistics::Record::kFileTree, JobResult::failed("may not fit"));
  EXPECT_THAT(log.text(), HasSubstr("can't write the statistics record to " +
                                    (work / "sessions") + ": No space left on device"));
  EXPECT_THAT(file("CDinfos"), HasSubstr(" 8 may_not_fit\n"));
  EXPECT_EQ(mail.calls(), 1);
}

TEST_F(StatisticsTest, TheInterpreterLogsItsConnectionWhenItEnds) {
  {
    Connection connection(context);
    connection.talk("noop\nquit\n");
  }
  std::vector<std::string> words = wordsOf(file("connects"));
  ASSERT_EQ(words.size(), 5u);
  EXPECT_EQ(words[2], "unknown");
  EXPECT_EQ(words[4], "0");
  // The start of the connection, no earlier than the test began.
  EXPECT_GE(words[0] + " " + words[1], Statistics::timestamp(job.writeStart).str());
}

// The metrics' counters: every job's end under its kind and result, whether or not the
// sessions file could be written; a connection's uploads at its end.
TEST_F(StatisticsTest, CountersTakeEveryEndByKindAndResult) {
  ::mkdir((work / "sessions").c_str(), 0700);  // not even a line: the job still counts
  job.writeStart = ::time(nullptr) - 5;
  statistics.logSession(job, Statistics::Record::kFileTree, JobResult::ok());
  statistics.logSession(job, Statistics::Record::kFileTree, JobResult::fromText("ok"));
  statistics.logSession(job, Statistics::Record::kTracks,
                        JobResult::failed("unknown cdrecord error"));
  statistics.logSession(job, Statistics::Record::kCopy, JobResult::ok());
  Statistics::Job dvd = job;
  dvd.dvd = true;
  statistics.logSession(dvd, Statistics::Record::kFileTree, JobResult::failed("growisofs failed"));
  Statistics::Job unmarked = job;
  unmarked.writeStart = 0;  // no write run: no writing time
  statistics.logSession(unmarked, Statistics::Record::kFileTree,
                        JobResult::failed("no open session"));
  statistics.logConnect(kStart, job.userName, 5000);
  statistics.logConnect(kStart, job.userName, 0);

  JobCounters::Snapshot s = statistics.counters.snapshot();
  EXPECT_THAT(s.ok, ElementsAre(2, 0, 1, 0, 0));
  EXPECT_THAT(s.failed, ElementsAre(1, 1, 0, 0, 1));
  EXPECT_EQ(s.bytesWritten, 5 * 2048000 + 1000 * 2352);  // the audio job's 1000 blocks of sound
  EXPECT_GE(s.writingSeconds, 5 * 5);
  EXPECT_LT(s.writingSeconds, 5 * 5 + 5 * 60);
  EXPECT_EQ(s.connectionsEnded, 2);
  EXPECT_EQ(s.bytesReceived, 5000);

  // A blank keeps no record: its scope counts it, failed unless it said it succeeded.
  { JobOutcome failing(&statistics.counters, JobCounters::kBlank); }
  {
    JobOutcome blank(&statistics.counters, JobCounters::kBlank);
    blank.succeeded();
  }
  { JobOutcome uncounted(nullptr, JobCounters::kBlank); }
  s = statistics.counters.snapshot();
  EXPECT_EQ(s.ok[JobCounters::kBlank], 1);
  EXPECT_EQ(s.failed[JobCounters::kBlank], 1);
}

}  // namespace
}  // namespace servertest
