// The status for machines on a fixed source: the Prometheus exposition and the JSON status,
// exactly for a small case, and the escaping of odd label values and JSON strings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "WebTestConfig.h"
#include "config/Config.h"
#include "web/HTTPResponse.h"
#include "web/JsonWriter.h"
#include "web/Metrics.h"
#include "web/Status.h"
#include "web/StatusSource.h"

namespace {

using ::testing::HasSubstr;

// A StatusSource whose answers the tests set by hand, so that the expected output can be written
// out in full. Drives are looked up by index in the two maps, and the activity counters are a
// plain public member; the store and the number of open connections are constants.
class FixedSource : public StatusSource {
 public:
  // An index without an entry gives nullopt, so a test fills in only the drives it is about.
  std::optional<DriveSnapshot> writer(int index) const override { return find(writers, index); }
  std::optional<DriveSnapshot> reader(int index) const override { return find(readers, index); }
  int liveConnections() const override { return 2; }
  // The output shows these as 3 sessions, 5 * 1024 = 5120 bytes used and a limit of 1024 * 1024 =
  // 1048576 bytes.
  std::optional<StoreSnapshot> store() const override { return StoreSnapshot{3, 1, 5, 1024}; }
  void initServer() override {}
  ActivitySnapshot activity() const override { return activitySnapshot; }

  std::map<int, DriveSnapshot> writers;
  std::map<int, DriveSnapshot> readers;
  ActivitySnapshot activitySnapshot;

 private:
  // Uses find rather than operator[], which would need a map that can be changed and would insert
  // a default drive for each index asked about. The snapshot is returned as a copy, so later
  // changes to the map do not reach it.
  static std::optional<DriveSnapshot> find(const std::map<int, DriveSnapshot>& m, int i) {
    auto it = m.find(i);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
};

class MetricsTest : public webtest::WebFixture {
 protected:
  // The status is given the address of the source, not a copy: what a test changes in the source
  // later shows in the next output without another call.
  void SetUp() override { status.setSource(&source); }

  // One writer at `address` writing 37 % with its fifo at 88 %, held by anna; one job of each
  // result behind it.
  void oneWriter() {
    // The configuration names the drive and the source says what it is doing; the two meet by
    // index, so this first writer is writers[0] below.
    useConfig("CDwriters=0,0,0\n");
    DriveSnapshot writing;
    writing.state = DriveState::Writing;
    writing.percent = 37;
    writing.fifo = 88;
    // The JSON status shows only the part before the @ as the drive's owner; the exposition does
    // not show the owner at all.
    writing.owner = "anna@10.0.0.7";
    source.writers[0] = writing;
    // Jobs are counted by kind, in the order of the exposition: data, audio, copy, blank, dvd.
    // Index 0 is therefore data and index 4 dvd.
    source.activitySnapshot.jobsOk[0] = 2;      // data
    source.activitySnapshot.jobsFailed[4] = 1;  // DVD
    source.activitySnapshot.bytesWritten = 4096;
    source.activitySnapshot.writingSeconds = 9;
    // Differs from the 2 open connections of the source, so mixing up the open and the total count
    // would show.
    source.activitySnapshot.connectionsTotal = 17;
    source.activitySnapshot.uploadBytes = 123;
    source.activitySnapshot.catalogueFailures = 2;
    source.activitySnapshot.writerQueue = 1;
  }

  // Declared before the status, so it is destroyed after it: the address that the status holds
  // stays valid for the status's whole life.
  FixedSource source;
  Status status{config(), log()};
};

TEST_F(MetricsTest, ExpositionOfOneWriter) {
  oneWriter();
  // The labels that all series of this drive share. The brace is left open, so that the state
  // series can add a label while the ratio series just close it.
  const std::string w = "{drive=\"0\",address=\"0,0,0\",kind=\"writer\"";
  std::string expected =
      "# HELP kilnhost_build_info The version of the running server (always 1).\n"
      "# TYPE kilnhost_build_info gauge\n"
      "kilnhost_build_info{version=\"2.5.1\"} 1\n"
      "# HELP kilnhost_configuration_error 1 while the configuration is in error (the status "
      "page tells why), else 0.\n"
      "# TYPE kilnhost_configuration_error gauge\n"
      "kilnhost_configuration_error 0\n"
      "# HELP kilnhost_drive_state 1 for the state each drive is in, 0 for its other states.\n"
      "# TYPE kilnhost_drive_state gauge\n";
  // Every state has a line of its own, in this order, and exactly one of them is 1. A state that
  // is left goes back to 0 instead of disappearing.
  for (const char* state :
       {"free", "reserved", "blanking", "creating_image", "writing", "fixating", "verifying"}) {
    // The conversion to std::string makes this a comparison of text; two plain char pointers would
    // be compared by address.
    expected += "kilnhost_drive_state" + w + ",state=\"" + state + "\"} " +
                (std::string(state) == "writing" ? "1" : "0") + "\n";
  }
  // Percentages turn into ratios, 37 into 0.37 and 88 into 0.88. Kinds and results without any job
  // are listed with 0 as well, so the set of series does not depend on what has run.
  expected +=
      "# HELP kilnhost_writer_progress_ratio Progress of each writer's current step, 0 to 1.\n"
      "# TYPE kilnhost_writer_progress_ratio gauge\n"
      "kilnhost_writer_progress_ratio" +
      w +
      "} 0.37\n"
      "# HELP kilnhost_writer_fifo_ratio Fill of each writer's fifo while it writes, 0 to 1.\n"
      "# TYPE kilnhost_writer_fifo_ratio gauge\n"
      "kilnhost_writer_fifo_ratio" +
      w +
      "} 0.88\n"
      "# HELP kilnhost_queue_length Connections waiting for a writer or a reader.\n"
      "# TYPE kilnhost_queue_length gauge\n"
      "kilnhost_queue_length{queue=\"writer\"} 1\n"
      "kilnhost_queue_length{queue=\"reader\"} 0\n"
      "# HELP kilnhost_jobs_total Jobs finished since start, by kind and result.\n"
      "# TYPE kilnhost_jobs_total counter\n"
      "kilnhost_jobs_total{kind=\"data\",result=\"ok\"} 2\n"
      "kilnhost_jobs_total{kind=\"data\",result=\"failed\"} 0\n"
      "kilnhost_jobs_total{kind=\"audio\",result=\"ok\"} 0\n"
      "kilnhost_jobs_total{kind=\"audio\",result=\"failed\"} 0\n"
      "kilnhost_jobs_total{kind=\"copy\",result=\"ok\"} 0\n"
      "kilnhost_jobs_total{kind=\"copy\",result=\"failed\"} 0\n"
      "kilnhost_jobs_total{kind=\"blank\",result=\"ok\"} 0\n"
      "kilnhost_jobs_total{kind=\"blank\",result=\"failed\"} 0\n"
      "kilnhost_jobs_total{kind=\"dvd\",result=\"ok\"} 0\n"
      "kilnhost_jobs_total{kind=\"dvd\",result=\"failed\"} 1\n"
      "# HELP kilnhost_written_bytes_total Bytes written to discs since start.\n"
      "# TYPE kilnhost_written_bytes_total counter\n"
      "kilnhost_written_bytes_total 4096\n"
      "# HELP kilnhost_writing_seconds_total Seconds of the jobs' last write runs since start.\n"
      "# TYPE kilnhost_writing_seconds_total counter\n"
      "kilnhost_writing_seconds_total 9\n"
      "# HELP kilnhost_catalogue_failures_total Discs written since start that could not be put "
      "in the catalogue.\n"
      "# TYPE kilnhost_catalogue_failures_total counter\n"
      "kilnhost_catalogue_failures_total 2\n"
      "# HELP kilnhost_spool_used_bytes Bytes the spool store holds.\n"
      "# TYPE kilnhost_spool_used_bytes gauge\n"
      "kilnhost_spool_used_bytes 5120\n"
      "# HELP kilnhost_spool_limit_bytes Most bytes the spool store may hold.\n"
      "# TYPE kilnhost_spool_limit_bytes gauge\n"
      "kilnhost_spool_limit_bytes 1048576\n"
      "# HELP kilnhost_spool_sessions Projects in the spool store.\n"
      "# TYPE kilnhost_spool_sessions gauge\n"
      "kilnhost_spool_sessions 3\n"
      "# HELP kilnhost_connections_open Client connections open now.\n"
      "# TYPE kilnhost_connections_open gauge\n"
      "kilnhost_connections_open 2\n"
      "# HELP kilnhost_connections_total Client connections since start.\n"
      "# TYPE kilnhost_connections_total counter\n"
      "kilnhost_connections_total 17\n"
      "# HELP kilnhost_upload_received_bytes_total Bytes of uploads received, over the "
      "connections that ended since start.\n"
      "# TYPE kilnhost_upload_received_bytes_total counter\n"
      "kilnhost_upload_received_bytes_total 123\n";
  // Compares the whole text, so the order of the families, their help lines and the final newline
  // count too; a new metric has to be added above at its place.
  EXPECT_EQ(Metrics::exposition(status), expected);
}

// Inside a label value a backslash, a double quote and a line feed each become two characters. The
// last case puts all three in a row: 3 characters in, 6 out, which shows that the backslashes put
// in are not escaped once more.
TEST_F(MetricsTest, LabelValuesAreEscaped) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"0,0,0", "0,0,0"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Metrics::labelValue(c.in), c.out) << c.in;
  // An address of the device tables reaches the label escaped.
  oneWriter();
  // The device tables are copied, changed and set again. The new address takes the place of the
  // first writer, so it still has index 0 and the source's writing drive still belongs to it.
  DeviceTables devices = config().devices();
  devices.writers = {String("ATA:\\x\"1")};
  config().setDevices(devices);
  // Read without the C++ escapes, the address is ATA:\x"1 and the label holds ATA:\\x\"1.
  EXPECT_THAT(
      Metrics::exposition(status),
      HasSubstr("kilnhost_drive_state{drive=\"0\",address=\"ATA:\\\\x\\\"1\",kind=\"writer\","
                "state=\"writing\"} 1\n"));
}

TEST_F(MetricsTest, JsonStringsAreEscaped) {
  const struct {
    // A std::string rather than a char pointer, because one input contains a NUL. That case gives
    // its length, 3 + 1 + 4 + 1 = 9; without it the string would end at the NUL.
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"\"quoted\"", "\"\\\"quoted\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"line\nfeed\r\ttab", "\"line\\nfeed\\r\\ttab\""},
      {std::string("nul\0bell\a", 9), "\"nul\\u0000bell\\u0007\""},
      {"\x1b[31m\x7f", "\"\\u001B[31m\\u007F\""},
      {"f\xC3\xBCr </script>", "\"f\xC3\xBCr </script>\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonWriter::quoted(c.in), c.out) << c.in;

  JsonWriter json;
  // The writer sets the commas itself: none after a key or an opening bracket, one before each
  // further value or key, also right after a nested array or an empty object has closed. A bool is
  // written as true, not as 1.
  json.beginObject().key("a").beginArray().value(1).value(true).null().endArray();
  json.key("b").beginObject().endObject().key("c").value("x").endObject();
  EXPECT_EQ(json.text(), "{\"a\":[1,true,null],\"b\":{},\"c\":\"x\"}");
}

TEST_F(MetricsTest, StatusJsonOfOneWriter) {
  oneWriter();
  // Sessions are added oldest first and come out newest first. Date and time are joined into one
  // value: 20261221 and 06:33:03 become 2026-12-21T06:33:03.
  status.addSession("20261221", "06:33:03", "alice@10.0.0.9", 376832, JobResult::ok(), "S");
  // The quote and the line feed in the user name must come out escaped, and the failure text must
  // shrink to the word "failed".
  status.addSession("20261221", "06:40:00", "bob\"\n@10.0.0.8", 0,
                    JobResult::failed("medium is not empty"), "I");
  // The totals come from the activity counters, not from the list of sessions: 2 jobs that went
  // well and 1 that failed make 3, although only two sessions were added. A session's user keeps
  // the address that is cut from a drive's owner.
  const std::string expected =
      "{\"schema\":\"kilnhost-status\",\"version\":1,"
      "\"server\":{\"name\":\"Kilnhost\",\"version\":\"2.5.1\",\"configurationError\":null},"
      "\"writers\":[{\"number\":0,\"address\":\"0,0,0\",\"device\":\"\",\"state\":\"writing\","
      "\"owner\":\"anna\",\"percent\":37,\"fifo\":88,\"dvd\":false,"
      "\"reservationSecondsLeft\":null}],"
      "\"readers\":[],"
      "\"queues\":{\"writers\":1,\"readers\":0},"
      "\"connections\":{\"open\":2,\"total\":17,\"max\":10},"
      "\"store\":{\"sessions\":3,\"bytesUsed\":5120,\"bytesLimit\":1048576},"
      "\"totals\":{\"jobs\":3,\"jobsFailed\":1,\"bytesWritten\":4096},"
      "\"recentSessions\":["
      "{\"end\":\"2026-12-21T06:40:00\",\"user\":\"bob\\\"\\n@10.0.0.8\",\"kind\":\"I\","
      "\"bytes\":0,\"result\":\"failed\"},"
      "{\"end\":\"2026-12-21T06:33:03\",\"user\":\"alice@10.0.0.9\",\"kind\":\"S\","
      "\"bytes\":376832,\"result\":\"OK\"}]}";
  // The second argument is the current time. Passing it in keeps the result fixed; here it has no
  // visible effect, since the drive is not reserved and its seconds left are null.
  EXPECT_EQ(Metrics::statusJson(status, 1000), expected);
}

TEST_F(MetricsTest, StatusJsonHidesUsersAndCountsDownAReservation) {
  useConfig("CDwriters=0,0,0;0,1,0\nshowUsers=off\n");
  DriveSnapshot reserved;
  reserved.state = DriveState::Reserved;
  // Asked at time 1000, this leaves 1299 - 1000 = 299 seconds.
  reserved.reservedUntil = 1299;
  reserved.owner = "eve@10.0.0.7";
  source.writers[0] = reserved;
  DriveSnapshot freed;  // free again: the last holder is no owner
  freed.owner = "anna@10.0.0.1";
  source.writers[1] = freed;
  status.addSession("20261221", "06:33:03", "alice", 1, JobResult::ok(), "S");
  const std::string json = Metrics::statusJson(status, 1000);
  EXPECT_THAT(json, HasSubstr("\"state\":\"reserved\",\"owner\":null,"));
  EXPECT_THAT(json, HasSubstr("\"reservationSecondsLeft\":299}"));
  EXPECT_THAT(json, HasSubstr("\"state\":\"free\",\"owner\":null,"));
  EXPECT_THAT(json, HasSubstr("\"user\":null"));
  // Searches the whole text, so a name that slipped into some other field would be found as well.
  EXPECT_THAT(json, ::testing::Not(HasSubstr("eve")));
  EXPECT_THAT(json, ::testing::Not(HasSubstr("alice")));

  // Only the configuration changes; the status keeps its source and its sessions, so the owner
  // hidden before now appears, without the address.
  useConfig("CDwriters=0,0,0;0,1,0\nshowUsers=on\n");
  EXPECT_THAT(Metrics::statusJson(status, 1000),
              HasSubstr("\"state\":\"reserved\",\"owner\":\"eve\","));
  // At 1400 the reservation ended 101 seconds ago; the value stops at 0 instead of turning
  // negative.
  EXPECT_THAT(Metrics::statusJson(status, 1400), HasSubstr("\"reservationSecondsLeft\":0}"));
}

// The JSON status and the exposition are public on both ports: a failed session is
// "failed" there, with nothing of its text (the names of the user's files), also when the
// users are shown.
TEST_F(MetricsTest, AFailureNamesNothingOfTheSession) {
  for (const char* showUsers : {"on", "off"}) {
    SCOPED_TRACE(showUsers);
    useConfig(std::string("CDwriters=0,0,0\nshowUsers=") + showUsers + "\n");
    // The session's user is bob, so "alice" can reach the output only through the failure text.
    // The two texts differ in their wording, so that the words searched for below cover both.
    status.addSession(
        "20261221", "06:33:03", "bob", 0,
        JobResult::failed("mkisofs would leave out 1 file: alice-hiv-test-result.pdf (too long)"),
        "S");
    status.addSession("20261221", "06:34:03", "bob", 0,
                      JobResult::failed("symbolic link alice-diary points outside the session"),
                      "S");
    const std::string json = Metrics::statusJson(status, 1000);
    // Shows that the failed session is listed at all; without this, the searches below would also
    // pass on an empty list.
    EXPECT_THAT(json, HasSubstr("\"bytes\":0,\"result\":\"failed\"}"));
    for (const std::string& text : {json, Metrics::exposition(status)}) {
      EXPECT_THAT(text, ::testing::Not(HasSubstr("alice")));
      EXPECT_THAT(text, ::testing::Not(HasSubstr("mkisofs")));
      EXPECT_THAT(text, ::testing::Not(HasSubstr("symbolic")));
    }
  }
}

TEST_F(MetricsTest, TheTwoPathsAndTheirTypes) {
  HTTPResponse response;
  // A path must match exactly: a trailing slash is already too much, and the HTML status page is
  // not answered here. The false result leaves the request to the caller.
  EXPECT_FALSE(Metrics::respond(status, String("/metrics/"), response));
  EXPECT_FALSE(Metrics::respond(status, String("/status.html"), response));
  // ASSERT rather than EXPECT, because the checks that follow read what this call put into the
  // response.
  ASSERT_TRUE(Metrics::respond(status, String("/metrics"), response));
  // The field holds the complete header line with its CR LF, ready to be written. The version in
  // it is that of the Prometheus text format, not of the server.
  EXPECT_EQ(response.contentTypeLine.str(),
            "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n");
  EXPECT_THAT(response.body.str(), HasSubstr("# TYPE kilnhost_jobs_total counter\n"));
  // Uses the same response again: type and body of the first answer must be replaced, not added
  // to.
  ASSERT_TRUE(Metrics::respond(status, String("/status.json"), response));
  EXPECT_EQ(response.contentTypeLine.str(), "Content-Type: application/json; charset=utf-8\r\n");
  EXPECT_THAT(response.body.str(), HasSubstr("{\"schema\":\"kilnhost-status\",\"version\":1,"));
}

}  // namespace
