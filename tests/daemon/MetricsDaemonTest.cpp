// The status for machines on the real daemon: every metric after a burn and a failed burn on
// the virtual drive, a writer's state while it writes, the JSON status checked against its
// schema during a burn, the exposition checked by promtool, a real Prometheus scraping the
// daemon, and a failure that names a file of the session kept off the public answers. The
// Prometheus tests skip without Prometheus (scripts/setup.sh --with-monitoring).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "daemon/BurnDaemonSupport.h"

extern char** environ;

namespace burntest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The program `name` on PATH, if any.
std::optional<std::string> onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// GET `target` from 127.0.0.1:`port`: the header block and the body, both empty when nothing
// answers.
std::pair<std::string, std::string> httpGet(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {};
  }
  DaemonProcess::sendAll(fd, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  std::string answer = DaemonProcess::receiveAll(fd);
  ::close(fd);
  const size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return {answer, ""};
  return {answer.substr(0, end + 2), answer.substr(end + 4)};
}

// The value of the sample `series` (name with its labels, as the exposition writes it), or
// none when the exposition has no such line.
std::optional<double> sample(const std::string& exposition, const std::string& series) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return std::nullopt;
}

// "hh:mm:ss" in seconds.
long long seconds(const std::string& clock) {
  return std::stoll(clock.substr(0, 2)) * 3600 + std::stoll(clock.substr(3, 2)) * 60 +
         std::stoll(clock.substr(6, 2));
}

// Runs `command` through the shell with `input` on its standard input; exit status and
// merged output.
std::pair<int, std::string> withInput(const std::string& command, const std::string& input,
                                      const std::string& scratch) {
  { std::ofstream(scratch, std::ios::binary) << input; }
  std::string out = commandOutput(command + " <'" + scratch + "' 2>&1; echo \"exit=$?\"");
  const size_t at = out.rfind("exit=");
  return {std::stoi(out.substr(at + 5)), out.substr(0, at)};
}

const std::string kWriter = "{drive=\"0\",address=\"0,0,0\",kind=\"writer\"";

class MetricsDaemonTest : public BurnDaemonTest {
 protected:
  std::string metrics() {
    auto [head, body] = httpGet(daemon.port(), "/metrics");
    EXPECT_THAT(head, StartsWith("HTTP/1.0 200"));
    EXPECT_THAT(head, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
    return body;
  }
  std::string statusJson() {
    auto [head, body] = httpGet(daemon.port(), "/status.json");
    EXPECT_THAT(head, HasSubstr("Content-Type: application/json; charset=utf-8\r\n"));
    return body;
  }
  // Polls the metrics for up to a minute until `series` has `value`; the last exposition.
  std::string waitForSample(const std::string& series, double value) {
    std::string text;
    for (int i = 0; i < 1200; ++i) {
      text = metrics();
      if (sample(text, series) == value) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return text;
  }
  // A burn of `megabytes` at the drive's own pace in a thread of its own.
  void startBurn(int megabytes) {
    vdrive("set pace 1");
    client_ = sessionWith({{"big.bin", std::string(static_cast<size_t>(megabytes) << 20, 'b')}});
    EXPECT_TRUE(client_->command("setSpeed 4").ok);
    burner_ = std::thread([this] { result_ = answer(client_->command("burnSession")); });
  }
  std::string finishBurn() {
    if (burner_.joinable()) burner_.join();
    return result_;
  }
  void TearDown() override {
    finishBurn();
    client_.reset();
    if (prometheus_ > 0) {
      ::kill(prometheus_, SIGTERM);
      int status = 0;
      ::waitpid(prometheus_, &status, 0);
    }
    BurnDaemonTest::TearDown();
  }

  std::unique_ptr<NativeClient> client_;
  std::thread burner_;
  std::string result_;
  pid_t prometheus_ = -1;
};

TEST_F(MetricsDaemonTest, EveryMetricAfterABurnAndAFailedOne) {
  startBurnDaemon();
  std::string idle = metrics();
  EXPECT_EQ(sample(idle, "kilnhost_drive_state" + kWriter + ",state=\"free\"}"), 1);
  EXPECT_EQ(sample(idle, "kilnhost_jobs_total{kind=\"data\",result=\"ok\"}"), 0);

  // While it writes: the writer's state, its progress and fifo, the JSON status by its schema.
  startBurn(2);
  std::string writing = waitForSample("kilnhost_drive_state" + kWriter + ",state=\"writing\"}", 1);
  ASSERT_EQ(sample(writing, "kilnhost_drive_state" + kWriter + ",state=\"writing\"}"), 1)
      << writing;
  EXPECT_EQ(sample(writing, "kilnhost_drive_state" + kWriter + ",state=\"free\"}"), 0);
  std::optional<double> progress =
      sample(writing, "kilnhost_writer_progress_ratio" + kWriter + "}");
  ASSERT_TRUE(progress);
  EXPECT_GE(*progress, 0);
  EXPECT_LE(*progress, 1);
  std::optional<double> fifo = sample(writing, "kilnhost_writer_fifo_ratio" + kWriter + "}");
  ASSERT_TRUE(fifo);
  // A fifo may stand empty for a moment on a loaded machine (a sanitizer build, say).
  EXPECT_GE(*fifo, 0);
  EXPECT_LE(*fifo, 1);
  EXPECT_GE(sample(writing, "kilnhost_connections_open"), 1);
  EXPECT_EQ(sample(writing, "kilnhost_queue_length{queue=\"writer\"}"), 0);
  std::string json = statusJson();
  auto [status, faults] = withInput(
      std::string("python3 '") + KILN_SOURCE_DIR + "/tests/daemon/status_json_check.py' --writing",
      json, daemon.path("status.json"));
  EXPECT_EQ(status, 0) << faults << json;
  EXPECT_THAT(json, HasSubstr("\"state\":\"writing\",\"owner\":\""));
  EXPECT_THAT(json, HasSubstr("\"address\":\"0,0,0\""));

  ASSERT_EQ(finishBurn(), "OK cdrecord success");
  std::vector<std::string> record = words(lastLine("sessions"));
  ASSERT_GE(record.size(), 8u);
  std::string after = metrics();
  EXPECT_EQ(sample(after, "kilnhost_jobs_total{kind=\"data\",result=\"ok\"}"), 1) << after;
  EXPECT_EQ(sample(after, "kilnhost_jobs_total{kind=\"data\",result=\"failed\"}"), 0);
  EXPECT_EQ(sample(after, "kilnhost_jobs_total{kind=\"audio\",result=\"ok\"}"), 0);
  EXPECT_EQ(sample(after, "kilnhost_written_bytes_total"), std::stod(record[5]));
  EXPECT_GT(std::stod(record[5]), 2 << 20);
  EXPECT_EQ(sample(after, "kilnhost_writing_seconds_total"), seconds(record[4]));
  EXPECT_EQ(sample(after, "kilnhost_drive_state" + kWriter + ",state=\"free\"}"), 1);
  EXPECT_EQ(sample(after, "kilnhost_build_info{version=\"2.5.1\"}"), 1);
  EXPECT_EQ(sample(after, "kilnhost_configuration_error"), 0);
  EXPECT_GE(sample(after, "kilnhost_spool_sessions"), 1);
  EXPECT_GT(sample(after, "kilnhost_spool_limit_bytes"), 0);
  EXPECT_TRUE(sample(after, "kilnhost_spool_used_bytes"));
  std::string done = statusJson();
  EXPECT_THAT(
      done,
      HasSubstr("\"totals\":{\"jobs\":1,\"jobsFailed\":0,\"bytesWritten\":" + record[5] + "}"));
  EXPECT_TRUE(std::regex_search(
      done, std::regex("\"recentSessions\":\\[\\{\"end\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\","
                       "\"user\":\"[^\"]+\",\"kind\":\"S\",\"bytes\":" +
                       record[5] + ",\"result\":\"OK\"\\}\\]")))
      << done;

  // A write error fails the next burn: it counts under failed, the first still once.
  vdrive("set pace 0");
  vdrive("insert 0,0,0 CD-R");
  vdrive("fault 0,0,0 sense 3 0x0C 0 write error");
  auto second = sessionWith({{"small.txt", "failing\n"}}, "second");
  EXPECT_THAT(answer(second->command("burnSession")), StartsWith("ERR")) << daemon.output();
  std::string failed = metrics();
  EXPECT_EQ(sample(failed, "kilnhost_jobs_total{kind=\"data\",result=\"ok\"}"), 1) << failed;
  EXPECT_EQ(sample(failed, "kilnhost_jobs_total{kind=\"data\",result=\"failed\"}"), 1);
  EXPECT_THAT(statusJson(), HasSubstr("\"totals\":{\"jobs\":2,\"jobsFailed\":1,"));

  // Connections: every interpreter since start; the uploads count once their connection ended.
  const double total = *sample(failed, "kilnhost_connections_total");
  EXPECT_GE(total, 2);
  second.reset();
  client_.reset();
  std::string closed = waitForSample("kilnhost_connections_open", 0);
  EXPECT_EQ(sample(closed, "kilnhost_connections_open"), 0) << closed;
  EXPECT_EQ(sample(closed, "kilnhost_connections_total"), total);
  EXPECT_EQ(sample(closed, "kilnhost_upload_received_bytes_total"), (2 << 20) + 8);
}

// A person following /status.json during a slow write sees the writer writing, with its
// percent growing, from the start of the write to its end: never free while the job runs, and
// not at 100% while the drive still has most of the track to write. The track (3 MB) is
// smaller than the drive's fifo and buffer together, so all of it is in before the drive has
// written much.
TEST_F(MetricsDaemonTest, TheWriterShowsWritingWithItsPercentGrowingDuringTheWrite) {
  startBurnDaemon();
  // 4x at half the drive's pace: about 1.2 MB a second.
  vdrive("set pace 0.5");
  auto client = sessionWith({{"slow.bin", std::string(size_t{3} << 20, 's')}});
  ASSERT_TRUE(client->command("setSpeed 4").ok);
  std::atomic<bool> done{false};
  std::string burnt;
  std::thread burner([&] {
    burnt = answer(client->command("burnSession"));
    done = true;
  });
  // The first writer's state and percent, as each look at /status.json found them while the
  // job ran.
  const std::regex writer(
      "\"writers\":\\[\\{[^}]*\"state\":\"([a-z ]+)\"[^}]*\"percent\":([0-9]+)");
  std::vector<std::pair<std::string, int>> seen;
  for (int i = 0; i < 1200 && !done; ++i) {
    const std::string json = statusJson();
    std::smatch m;
    if (std::regex_search(json, m, writer) && !done) {
      if (seen.empty() || seen.back() != std::make_pair(m[1].str(), std::stoi(m[2].str()))) {
        seen.emplace_back(m[1].str(), std::stoi(m[2].str()));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  burner.join();
  ASSERT_EQ(burnt, "OK cdrecord success") << daemon.output();
  std::string trace;
  for (const auto& [state, percent] : seen) trace += state + " " + std::to_string(percent) + "; ";
  std::vector<int> writing;
  bool began = false;
  for (const auto& [state, percent] : seen) {
    began = began || state != "free";
    if (began) {
      EXPECT_NE(state, "free") << trace;
    }
    if (state == "writing") writing.push_back(percent);
  }
  ASSERT_FALSE(writing.empty()) << trace;
  EXPECT_TRUE(std::is_sorted(writing.begin(), writing.end())) << trace;
  // Seen part-way: the write is several looks long, and its percent stood between its ends.
  EXPECT_TRUE(std::any_of(writing.begin(), writing.end(), [](int p) { return p > 0 && p < 100; }))
      << trace;
  EXPECT_GE(std::count_if(writing.begin(), writing.end(), [](int p) { return p < 100; }), 2)
      << trace;
}

TEST_F(MetricsDaemonTest, PromtoolAcceptsTheExposition) {
  std::optional<std::string> promtool = onPath("promtool");
  if (!promtool) GTEST_SKIP() << "promtool is not installed (scripts/setup.sh --with-monitoring)";
  startBurnDaemon();
  auto client = sessionWith({{"a.txt", "a\n"}});
  ASSERT_EQ(answer(client->command("burnSession")), "OK cdrecord success");
  const std::string text = metrics();
  ASSERT_THAT(text, HasSubstr("kilnhost_jobs_total{kind=\"data\",result=\"ok\"} 1\n"));
  auto [status, out] =
      withInput("'" + *promtool + "' check metrics", text, daemon.path("metrics.txt"));
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
}

TEST_F(MetricsDaemonTest, PrometheusScrapesTheDaemonAndSeesTheJob) {
  std::optional<std::string> prometheus = onPath("prometheus");
  if (!prometheus)
    GTEST_SKIP() << "prometheus is not installed (scripts/setup.sh --with-monitoring)";
  startBurnDaemon();
  const int port = DaemonProcess::freePort();
  const std::string config = daemon.path("prometheus.yml");
  std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                           "scrape_configs:\n  - job_name: kilnhost\n    scrape_interval: 1s\n"
                           "    static_configs:\n      - targets: ['127.0.0.1:"
                        << daemon.port() << "']\n";
  std::vector<std::string> argv{*prometheus, "--config.file=" + config,
                                "--storage.tsdb.path=" + daemon.path("tsdb"),
                                "--web.listen-address=127.0.0.1:" + std::to_string(port)};
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const std::string log = daemon.path("prometheus.log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  ASSERT_EQ(
      ::posix_spawn(&prometheus_, prometheus->c_str(), &actions, nullptr, raw.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // Prometheus's answer to an instant query, by its HTTP API.
  auto query = [port](const std::string& expression) {
    std::string encoded;
    for (unsigned char c : expression) {
      if (std::isalnum(c) || c == '_') {
        encoded += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        encoded += hex;
      }
    }
    return httpGet(port, "/api/v1/query?query=" + encoded).second;
  };
  // Until `expression` gives a sample of value `value` (up to a minute); the last answer.
  auto waitFor = [&query](const std::string& expression, const std::string& value) {
    std::string answer;
    for (int i = 0; i < 600; ++i) {
      answer = query(expression);
      if (answer.find(",\"" + value + "\"]") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return answer;
  };
  std::string up = waitFor("up{job=\"kilnhost\"}", "1");
  ASSERT_THAT(up, HasSubstr(",\"1\"]")) << up << readFile(log);

  startBurn(2);
  const std::string writing =
      waitFor("kilnhost_drive_state{drive=\"0\",kind=\"writer\",state=\"writing\"}", "1");
  EXPECT_THAT(writing, HasSubstr("\"address\":\"0,0,0\"")) << writing;
  EXPECT_THAT(writing, HasSubstr(",\"1\"]")) << writing;
  ASSERT_EQ(finishBurn(), "OK cdrecord success");
  const std::string jobs = waitFor("kilnhost_jobs_total{kind=\"data\",result=\"ok\"}", "1");
  EXPECT_THAT(jobs, HasSubstr("\"status\":\"success\"")) << jobs;
  EXPECT_THAT(jobs, HasSubstr(",\"1\"]")) << jobs;
  const std::string free = waitFor("kilnhost_drive_state{drive=\"0\",state=\"free\"}", "1");
  EXPECT_THAT(free, HasSubstr(",\"1\"]")) << free;
}

// A blank keeps no statistics record, yet counts as a job; the status port answers both
// requests itself instead of sending the browser on to the main port.
TEST_F(MetricsDaemonTest, ABlankCountsAndTheStatusPortAnswersToo) {
  daemon.useStatusPort();
  startBurnDaemon();
  vdrive("insert 0,0,0 CD-RW");
  auto client = loggedIn();
  ASSERT_EQ(answer(client->command("blank fast")), "OK cdrecord success") << daemon.output();
  auto [head, body] = httpGet(daemon.statusPort(), "/metrics");
  EXPECT_THAT(head, StartsWith("HTTP/1.0 200"));
  EXPECT_THAT(head, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  EXPECT_EQ(sample(body, "kilnhost_jobs_total{kind=\"blank\",result=\"ok\"}"), 1) << body;
  EXPECT_EQ(sample(body, "kilnhost_jobs_total{kind=\"data\",result=\"ok\"}"), 0);
  auto [jsonHead, json] = httpGet(daemon.statusPort(), "/status.json");
  EXPECT_THAT(jsonHead, HasSubstr("Content-Type: application/json; charset=utf-8\r\n"));
  EXPECT_THAT(json, HasSubstr("\"totals\":{\"jobs\":1,\"jobsFailed\":0,"));
  EXPECT_THAT(httpGet(daemon.statusPort(), "/status.html").first, StartsWith("HTTP/1.0 301"));

  // A blank that fails counts under failed.
  vdrive("insert 0,0,0 CD-RW");
  vdrive("fault 0,0,0 not-erasable");
  EXPECT_THAT(answer(client->command("blank fast")), StartsWith("ERR")) << daemon.output();
  EXPECT_EQ(sample(metrics(), "kilnhost_jobs_total{kind=\"blank\",result=\"failed\"}"), 1);
}

// A failure that names a file of the session: the client that ran the job reads it whole,
// the statistics file keeps it, and no public answer of either port shows anything of it.
TEST_F(MetricsDaemonTest, AFailureNamingAFileReachesItsClientAndNoPublicPage) {
  daemon.useStatusPort();
  // The installation's pages, for the status page's table of recent sessions.
  std::filesystem::copy(
      KILN_SHARE_DIR, daemon.configDir(),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  startBurnDaemon({"showUsers=false"});
  vdrive("insert 0,0,0 CD-R");
  // Without Rock Ridge the tree is too deep for mkisofs.
  auto client = loggedIn();
  ASSERT_EQ(answer(client->command("newSession deep")), "OK ");
  ASSERT_EQ(answer(putFile(*client, "a/b/c/d/e/f/g/h/i/secret-diary.txt", "deep\n")),
            "OK file stored");
  EXPECT_EQ(answer(client->command("burnSession")),
            "ERR mkisofs would leave out 1 file: a/b/c/d/e/f/g/h/i/secret-diary.txt "
            "(directories too deep)");
  EXPECT_THAT(lastLine("sessions"), HasSubstr("secret-diary.txt"));
  for (int port : {daemon.port(), daemon.statusPort()}) {
    for (const char* target : {"/status.json", "/metrics", "/status.html"}) {
      auto [head, body] = httpGet(port, target);
      EXPECT_THAT(head, StartsWith("HTTP/1.0 ")) << port << target;
      EXPECT_THAT(body, ::testing::Not(HasSubstr("secret-diary"))) << port << target;
      EXPECT_THAT(body, ::testing::Not(HasSubstr("mkisofs"))) << port << target;
    }
  }
  EXPECT_THAT(statusJson(), HasSubstr("\"kind\":\"S\",\"bytes\":0,\"result\":\"failed\"}"));
  auto [pageHead, page] = httpGet(daemon.port(), "/status.html");
  EXPECT_THAT(pageHead, StartsWith("HTTP/1.0 200"));
  EXPECT_THAT(page, HasSubstr(">failed</td>"));
}

}  // namespace
}  // namespace burntest
