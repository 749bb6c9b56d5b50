// TLS on the one port and the status port: the native protocol, the pages and the metrics
// inside TLS, what the daemon refuses at start-up and at a reload, requireTLS, and bad
// handshakes. The clients are Python's ssl module (tls_client.py) and openssl s_client,
// which verify the daemon's certificate against a CA the test makes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/BurnDaemonSupport.h"
#include "daemon/WebSocketClient.h"
#include "support/CommandOutput.h"
#include "support/TempDir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A CA, and two server certificates for 127.0.0.1 that it signed, each with its key; made
// once for the whole suite (openssl is slow to make keys under the sanitizers).
class Credentials {
 public:
  Credentials() {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=TestCA -keyout ca.key -out ca.pem");
    for (const char* name : {"server", "other"}) {
      std::string n = name;
      run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
          "-keyout " +
          n + ".key -out " + n + ".csr");
      run("printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl x509 -req -in " + n +
          ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out " + n +
          ".pem");
    }
  }
  std::string path(const std::string& name) const { return dir_ / name; }

 private:
  void run(const std::string& command) {
    std::string out =
        commandOutput("cd '" + dir_.path() + "' && " + command + " 2>&1 && echo done");
    if (out.find("done") == std::string::npos) throw std::runtime_error(command + ": " + out);
  }
  TempDir dir_;
};

// The body of a plain GET of `target` from 127.0.0.1:`port`; empty when nothing answers.
std::string plainGet(int port, const std::string& target) {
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
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

const Credentials& credentials() {
  static const Credentials made;
  return made;
}

class TlsTest : public burntest::BurnDaemonTest {
 protected:
  // Copies certificate and key `name` into the sandbox (the key with `keyMode`) and returns
  // the configuration lines that name them.
  std::vector<std::string> tlsLines(const std::string& name = "server", mode_t keyMode = 0600) {
    return tlsLinesOf(daemon, name, keyMode);
  }
  static std::vector<std::string> tlsLinesOf(const DaemonProcess& daemon, const std::string& name,
                                             mode_t keyMode = 0600) {
    const std::string certificate = daemon.path("tls-cert.pem");
    const std::string key = daemon.path("tls-key.pem");
    writeFile(certificate, readFile(credentials().path(name + ".pem")));
    writeFile(key, readFile(credentials().path(name + ".key")));
    ::chmod(key.c_str(), keyMode);
    return {"tlsCertificate=" + certificate, "tlsKey=" + key};
  }
  void startTls(std::vector<std::string> extra = {}) {
    std::vector<std::string> lines = tlsLines();
    lines.insert(lines.end(), extra.begin(), extra.end());
    startBurnDaemon(lines);
  }
  // What tls_client.py printed for `arguments` (after the mode, port and CA file).
  std::string python(const std::string& mode, int port, const std::string& arguments) {
    return commandOutput("/usr/bin/python3 '" + std::string(KILN_SOURCE_DIR) +
                         "/tests/daemon/tls_client.py' " + mode + " " + std::to_string(port) +
                         " '" + credentials().path("ca.pem") + "' " + arguments + " 2>&1");
  }
  // openssl s_client's report of a handshake with the daemon's port and `options`.
  std::string sClient(int port, const std::string& options) {
    return commandOutput("echo | timeout 20 openssl s_client -connect 127.0.0.1:" +
                         std::to_string(port) + " -CAfile '" + credentials().path("ca.pem") +
                         "' -verify_return_error " + options + " 2>&1");
  }
  static void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
};

TEST_F(TlsTest, NativeProtocolInsideTlsBurnsADiscAndKnowsThePeer) {
  startTls();
  std::string out = python("native", daemon.port(), "noop 'login nobody nothing' quit");
  EXPECT_THAT(out, HasSubstr("TLSv1.3\n"));
  EXPECT_THAT(out, HasSubstr("\nOK LOGIN completed\n")) << out;
  // The interpreter behind the pump logs the client's own address, not the socket pair's.
  EXPECT_THAT(daemon.output(), HasSubstr("peerName <127.0.0.1>"));

  std::string burnt = python("burn", daemon.port(), "readme.txt 'Read me over TLS.'");
  EXPECT_THAT(burnt, HasSubstr("OK file stored")) << burnt;
  EXPECT_THAT(burnt, HasSubstr("OK cdrecord success")) << burnt;
  ASSERT_TRUE(waitForDiscs(1));
  EXPECT_EQ(isoFile(discs()[0], "/readme.txt"), "Read me over TLS.");

  // The same port still serves a plain client.
  auto plain = anonymous();
  EXPECT_EQ(sessiontest::answer(plain->command("noop")), "OK ");
}

// An upload larger than every buffer on its way (the TCP connection's, the pump's, the socket
// pair's) reaches its file whole and in order.
TEST_F(TlsTest, ALargeUploadArrivesWholeThroughThePump) {
  startTls();
  const std::string out = python("upload", daemon.port(), "big.bin 40");
  EXPECT_THAT(out, HasSubstr("OK file stored")) << out;
  const size_t at = out.find("sha256 ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_TRUE(waitForDiscs(1)) << out;
  const std::string burnt =
      commandOutput("isoinfo -R -i '" + discs()[0] + "' -x /big.bin 2>/dev/null | sha256sum");
  EXPECT_EQ(burnt.substr(0, 64), out.substr(at + 7, 64));
}

TEST_F(TlsTest, PagesMetricsAndTheStatusPortOverHttps) {
  std::filesystem::copy(
      KILN_SHARE_DIR, daemon.configDir(),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  daemon.useStatusPort();
  startTls();
  std::string page = python("http", daemon.port(), "/status.html");
  EXPECT_THAT(page, HasSubstr("HTTP/1.0 200 OK")) << page;
  EXPECT_THAT(page, HasSubstr("<html"));
  std::string metrics = python("http", daemon.statusPort(), "/metrics");
  EXPECT_THAT(metrics, HasSubstr("TLSv1.3"));
  EXPECT_THAT(metrics, HasSubstr("kilnhost_build_info")) << metrics;
  // The status port sends a browser that came over TLS on to https.
  std::string moved = python("http", daemon.statusPort(), "/");
  EXPECT_THAT(moved, HasSubstr("Location: https://127.0.0.1:" + std::to_string(daemon.port())))
      << moved;
}

// A real Prometheus scrapes /metrics over https on both ports, verifying against the CA.
TEST_F(TlsTest, PrometheusScrapesBothPortsOverHttps) {
  if (::access("/usr/bin/prometheus", X_OK) != 0) {
    GTEST_SKIP() << "prometheus is not installed (scripts/setup.sh --with-monitoring)";
  }
  daemon.useStatusPort();
  startTls();
  const int port = DaemonProcess::freePort();
  const std::string config = daemon.path("prometheus.yml");
  std::ofstream(config) << "global:\n  scrape_interval: 1s\nscrape_configs:\n"
                        << "  - job_name: kilnhost\n    scheme: https\n"
                        << "    tls_config:\n      ca_file: " << credentials().path("ca.pem")
                        << "\n    static_configs:\n      - targets: ['127.0.0.1:" << daemon.port()
                        << "', '127.0.0.1:" << daemon.statusPort() << "']\n";
  // Everything the child needs is made before the fork: it only opens, dups and execs.
  const std::string log = daemon.path("prometheus.log");
  const std::string configArg = "--config.file=" + config;
  const std::string storageArg = "--storage.tsdb.path=" + daemon.path("tsdb");
  const std::string listenArg = "--web.listen-address=127.0.0.1:" + std::to_string(port);
  const pid_t prometheus = ::fork();
  if (prometheus == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execl("/usr/bin/prometheus", "prometheus", configArg.c_str(), storageArg.c_str(),
            listenArg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(prometheus, 0);
  // Both targets up: the sum of `up` over the job is 2.
  std::string answer;
  for (int i = 0; i < 300 && answer.find(",\"2\"]") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = plainGet(port, "/api/v1/query?query=sum%28up%7Bjob%3D%22kilnhost%22%7D%29");
  }
  const std::string targets = plainGet(port, "/api/v1/targets");
  ::kill(prometheus, SIGTERM);
  ::waitpid(prometheus, nullptr, 0);
  EXPECT_THAT(answer, HasSubstr(",\"2\"]")) << answer << targets;
  EXPECT_THAT(targets, HasSubstr("\"scrapeUrl\":\"https://127.0.0.1:" +
                                 std::to_string(daemon.statusPort()) + "/metrics\""));
}

TEST_F(TlsTest, OffersTls12And13OnlyAndAsksForNoClientCertificate) {
  daemon.useStatusPort();
  startTls();
  for (int port : {daemon.port(), daemon.statusPort()}) {
    std::string tls13 = sClient(port, "-tls1_3");
    EXPECT_THAT(tls13, HasSubstr("Verify return code: 0 (ok)")) << tls13;
    EXPECT_THAT(tls13, HasSubstr("TLSv1.3"));
    EXPECT_THAT(tls13, Not(HasSubstr("Acceptable client certificate CA names")));
    std::string tls12 = sClient(port, "-tls1_2");
    EXPECT_THAT(tls12, HasSubstr("Cipher is ECDHE-ECDSA-AES128-GCM-SHA256")) << tls12;
    // A suite without forward secrecy is not offered.
    EXPECT_THAT(sClient(port, "-tls1_2 -cipher AES128-SHA"), Not(HasSubstr("Cipher is AES128")));
    EXPECT_THAT(python("version", port, "TLSv1_1"), HasSubstr("handshake failed"));
  }
  EXPECT_THAT(daemon.output(), HasSubstr("TLS handshake with 127.0.0.1 refused"));
  EXPECT_TRUE(daemon.running());
}

TEST_F(TlsTest, RequireTlsRefusesPasswordsOnAPlainConnectionOnly) {
  startTls({"requireTLS=true"});
  auto plain = anonymous();
  for (const char* command :
       {"login nobody nothing", "newAccount carol carol@example.org", "changePassword Fresh7pw"}) {
    EXPECT_EQ(sessiontest::answer(plain->command(command)),
              "ERR this server takes passwords only over TLS: connect with TLS")
        << command;
  }
  EXPECT_EQ(sessiontest::answer(plain->command("noop")), "OK ");
  std::string out = python("native", daemon.port(), "'login nobody nothing'");
  EXPECT_THAT(out, HasSubstr("OK LOGIN completed")) << out;

  // The browser client's WebSocket: refused on a plain connection, served over TLS (from
  // the page's https origin).
  int browser = daemon.rawConnect();
  DaemonProcess::sendAll(browser, WebSocketClient::handshake("127.0.0.1"));
  std::string refused = DaemonProcess::receiveAll(browser, nullptr, std::chrono::seconds(10));
  ::close(browser);
  EXPECT_THAT(refused, HasSubstr(" 403 Forbidden\r\n")) << refused;
  EXPECT_THAT(refused, HasSubstr("this server takes passwords only over TLS: connect with TLS"));
  std::string secure = python("websocket", daemon.port(), "");
  EXPECT_THAT(secure, HasSubstr("HTTP/1.1 101 Switching Protocols\n")) << secure;
  EXPECT_THAT(secure, HasSubstr("INFO")) << secure;
}

// Start-up refusals: the daemon ends with status 1 and says why, before it serves.
TEST_F(TlsTest, StartRefusesAKeyOthersMayReadOrThatDoesNotMatch) {
  struct Case {
    const char* what;
    // Lays out the files in the sandbox; the configuration lines.
    std::function<std::vector<std::string>(DaemonProcess&)> files;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"mismatch",
       [](DaemonProcess& d) {
         std::vector<std::string> lines = tlsLinesOf(d, "server");
         // The certificate of one pair with the key of the other.
         writeFile(d.path("tls-key.pem"), readFile(credentials().path("other.key")));
         return lines;
       },
       "does not belong to the certificate"},
      {"world-readable", [](DaemonProcess& d) { return tlsLinesOf(d, "server", 0644); },
       "others may read the private key"},
      {"certificate alone",
       [](DaemonProcess& d) { return std::vector<std::string>{tlsLinesOf(d, "server")[0]}; },
       "TLS needs both tlsCertificate and tlsKey"},
      {"missing key",
       [](DaemonProcess& d) {
         return std::vector<std::string>{tlsLinesOf(d, "server")[0],
                                         "tlsKey=" + d.path("none.pem")};
       },
       "cannot read tlsKey"},
  };
  for (const Case& c : cases) {
    DaemonProcess refused;
    for (const std::string& line : c.files(refused)) refused.addConfigLine(line);
    refused.writeConfig();
    ProgramResult result = refused.runToEnd({"--fg", "--stdout"});
    EXPECT_EQ(result.exitCode(), 1) << c.what << "\n" << result.out;
    EXPECT_THAT(result.err, HasSubstr(c.message)) << c.what << "\n" << result.err;
  }
}

TEST_F(TlsTest, StartAsRootRefusesAKeyRootDoesNotOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::vector<std::string> lines = tlsLines();
  ASSERT_EQ(::chown(daemon.path("tls-key.pem").c_str(), 65534, 65534), 0);
  for (const std::string& line : lines) daemon.addConfigLine(line);
  daemon.writeConfig();
  ProgramResult result = daemon.runToEnd({"--fg", "--stdout"});
  EXPECT_EQ(result.exitCode(), 1) << result.out;
  EXPECT_THAT(result.err, HasSubstr("is owned by uid 65534, not by root"));
}

TEST_F(TlsTest, AHangUpReloadsTheFilesAndKeepsTheOldOnesWhenTheyFail) {
  startTls();
  const std::string first = sClient(daemon.port(), "");
  ASSERT_THAT(first, HasSubstr("Verify return code: 0 (ok)")) << first;
  const std::string fingerprint = commandOutput("openssl x509 -noout -fingerprint -sha256 -in '" +
                                                credentials().path("other.pem") + "'");

  // A key that does not match: refused, and the certificate in force stays.
  writeFile(daemon.path("tls-cert.pem"), readFile(credentials().path("other.pem")));
  daemon.sendSignal(SIGHUP);
  ASSERT_TRUE(daemon.waitForOutput("TLS certificate and key not reloaded, the old ones stay"))
      << daemon.output();
  std::string kept =
      commandOutput("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(daemon.port()) +
                    " 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
  EXPECT_NE(kept, fingerprint);

  // The matching key: the new pair takes.
  writeFile(daemon.path("tls-key.pem"), readFile(credentials().path("other.key")));
  daemon.sendSignal(SIGHUP);
  ASSERT_TRUE(daemon.waitForOutput("reloaded\n")) << daemon.output();
  std::string now =
      commandOutput("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(daemon.port()) +
                    " 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
  EXPECT_EQ(now, fingerprint);
}

TEST_F(TlsTest, GarbageAndAHandshakeThatNeverEndsAreClosedWithARecord) {
  daemon.setEnv("KilnhostTlsHandshakeMs=300");
  startTls();
  // A handshake record header followed by garbage.
  int garbage = daemon.rawConnect();
  DaemonProcess::sendAll(garbage, std::string("\x16\x03\x01\x00\x20", 5) + std::string(32, 'x'));
  bool closed = false;
  DaemonProcess::receiveAll(garbage, &closed, std::chrono::seconds(10));
  EXPECT_TRUE(closed);
  ::close(garbage);
  // A handshake that stops after its first byte: closed once the (hooked) limit passes.
  int silent = daemon.rawConnect();
  DaemonProcess::sendAll(silent, "\x16");
  closed = false;
  DaemonProcess::receiveAll(silent, &closed, std::chrono::seconds(10));
  EXPECT_TRUE(closed);
  ::close(silent);
  EXPECT_TRUE(daemon.waitForOutput("not done within 300 ms")) << daemon.output();
  EXPECT_THAT(daemon.output(), HasSubstr("TLS handshake with 127.0.0.1 refused"));
  // The daemon still serves, over TLS too.
  EXPECT_THAT(python("native", daemon.port(), "noop"), HasSubstr("TLSv1.3"));
}

// A TLS client of a daemon without a certificate: refused in words, not read as HTTP.
TEST_F(TlsTest, AHandshakeWithoutCredentialsIsRefusedInWords) {
  startBurnDaemon();
  EXPECT_THAT(python("version", daemon.port(), "TLSv1_3"), HasSubstr("handshake failed"));
  EXPECT_TRUE(daemon.waitForOutput(
      "127.0.0.1 began a TLS handshake, but no tlsCertificate and tlsKey are set: closed"))
      << daemon.output();
}

}  // namespace
