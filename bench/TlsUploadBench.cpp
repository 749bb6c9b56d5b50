// Upload throughput of the daemon over TLS against plain uploads to the same daemon over
// loopback, measured in the same run: the same bytes as "putFile" uploads, one client alone
// and then four at once, each in a session of its own, first plain and then over TLS (the
// client is OpenSSL's, TLS 1.3 with the daemon's first choice of cipher). Prints MB/s for
// both (median of the rounds, with the slowest and fastest round) and the ratio TLS / plain
// (target >= 0.7), first on all cores and then on two (CPUs 0 and 1, as `taskset -c 0,1`
// would; the daemon is started again there), and whether the kernel carried the records
// (kernel TLS) or the daemon's pump did. On a machine shared with other work the rates
// scatter; the CPU time the daemon and this client spend per megabyte (medians, "CPU ms/MB")
// varies much less and tells where a change saves.
//
//   kiln_bench_tls_upload [MB per client] [rounds]   (defaults: 256, 3)
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "UploadRates.h"
#include "daemon/DaemonProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 256 * 1024;

// One client connection, plain or over TLS, with the few protocol steps the bench needs.
class Connection {
 public:
  Connection(DaemonProcess& daemon, SSL_CTX* tls) : fd_(daemon.rawConnect()) {
    if (tls != nullptr) {
      ssl_ = SSL_new(tls);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) {
        ERR_print_errors_fp(stderr);
        std::exit(1);
      }
    }
    send("KILN\n");
    expectOK();
    send("newSession\n");
    expectOK();
  }
  ~Connection() {
    send("quit\n");
    readFinal();
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    ::close(fd_);
  }

  void send(const std::string& data) { send(data.data(), data.size()); }
  void send(const char* data, size_t size) {
    if (ssl_ == nullptr) {
      DaemonProcess::sendAll(fd_, std::string(data, size));
      return;
    }
    size_t done = 0;
    while (done < size) {
      int n = SSL_write(ssl_, data + done, static_cast<int>(size - done));
      if (n <= 0) std::exit(1);
      done += static_cast<size_t>(n);
    }
  }
  // The next line that begins with OK or ERR.
  std::string readFinal() {
    for (;;) {
      std::string line;
      char c;
      for (;;) {
        int n = ssl_ != nullptr ? SSL_read(ssl_, &c, 1) : static_cast<int>(::read(fd_, &c, 1));
        if (n <= 0) return line;
        if (c == '\n') break;
        line += c;
      }
      if (line.rfind("OK", 0) == 0 || line.rfind("ERR", 0) == 0) return line;
    }
  }
  void expectOK() {
    std::string final = readFinal();
    if (final.rfind("OK", 0) != 0) {
      std::fprintf(stderr, "unexpected reply: %s\n", final.c_str());
      std::exit(1);
    }
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

// CPU seconds (user and system) the process `pid` has used.
double processCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis, from the third: utime is the 14th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ownCpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Upload {
  double seconds;
  double daemonCpu;  // CPU seconds of the daemon meanwhile
  double clientCpu;  // and of this program
};

Upload upload(DaemonProcess& daemon, SSL_CTX* tls, int clients, size_t bytesEach,
              const std::string& pattern, int round) {
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < clients; ++i)
    connections.push_back(std::make_unique<Connection>(daemon, tls));
  std::atomic<bool> failed{false};
  std::vector<std::thread> senders;
  const double daemonStart = processCpu(daemon.pid());
  const double clientStart = ownCpu();
  auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    senders.emplace_back([&, i] {
      Connection& c = *connections[static_cast<size_t>(i)];
      c.send("putFile f" + std::to_string(round) + " " + std::to_string(bytesEach) + " 644 0\n");
      for (size_t sent = 0; sent < bytesEach;) {
        size_t n = std::min(pattern.size(), bytesEach - sent);
        c.send(pattern.data(), n);
        sent += n;
      }
      std::string final = c.readFinal();
      if (final != "OK file stored") {
        std::fprintf(stderr, "upload failed: %s\n", final.c_str());
        failed = true;
      }
    });
  }
  for (auto& t : senders) t.join();
  Upload done{std::chrono::duration<double>(Clock::now() - start).count(),
              processCpu(daemon.pid()) - daemonStart, ownCpu() - clientStart};
  connections.clear();
  if (failed) std::exit(1);
  return done;
}

void table(const char* cores, size_t mb, int rounds, const std::string& pattern) {
  const size_t bytesEach = mb * 1024 * 1024;
  DaemonProcess daemon;
  const std::string certificate = daemon.path("cert.pem");
  const std::string key = daemon.path("key.pem");
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                   "-days 2 -subj /CN=127.0.0.1 -keyout '" +
                   key + "' -out '" + certificate + "' >/dev/null 2>&1 && chmod 600 '" + key + "'")
                      .c_str()) != 0) {
    std::fprintf(stderr, "openssl cannot make the certificate\n");
    std::exit(1);
  }
  const int sessionMB = static_cast<int>(mb) * (rounds + 1) * 2 + 16;
  daemon.addConfigLine("logLevel=2");
  daemon.addConfigLine("maxMBytesPerSession=" + std::to_string(sessionMB));
  daemon.addConfigLine("maxMBytesInSpoolDir=" + std::to_string(8 * sessionMB));
  daemon.addConfigLine("maxOpenSessions=8");
  daemon.addConfigLine("tlsCertificate=" + certificate);
  daemon.addConfigLine("tlsKey=" + key);
  daemon.start();

  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(tls, TLS1_3_VERSION);
  SSL_CTX_load_verify_locations(tls, certificate.c_str(), nullptr);
  SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, nullptr);

  std::printf("%s: upload of %zu MB per client, median of %d rounds (slowest-fastest)\n", cores, mb,
              rounds);
  std::printf("%-8s %24s %24s %8s %30s\n", "clients", "plain MB/s", "TLS MB/s", "ratio",
              "CPU ms/MB daemon+client");
  for (int clients : {1, 4}) {
    std::vector<double> plain;
    std::vector<double> secure;
    std::vector<double> cpu[4];  // daemon and client, plain and TLS: ms per MB
    const double total = static_cast<double>(mb) * clients;
    for (int round = 0; round < rounds; ++round) {
      for (bool overTls : {false, true}) {
        const Upload u = upload(daemon, overTls ? tls : nullptr, clients, bytesEach, pattern,
                                2 * round + (overTls ? 1 : 0));
        (overTls ? secure : plain).push_back(u.seconds);
        cpu[overTls ? 2 : 0].push_back(1000 * u.daemonCpu / total);
        cpu[overTls ? 3 : 1].push_back(1000 * u.clientCpu / total);
      }
    }
    const Rates p = rates(total, plain);
    const Rates s = rates(total, secure);
    std::printf(
        "%-8d %8.1f (%6.1f-%6.1f) %8.1f (%6.1f-%6.1f) %8.2f   plain %.2f+%.2f TLS %.2f+%.2f\n",
        clients, p.median, p.slowest, p.fastest, s.median, s.slowest, s.fastest,
        s.median / p.median, median(cpu[0]), median(cpu[1]), median(cpu[2]), median(cpu[3]));
    std::fflush(stdout);
  }
  const std::string log = daemon.output();
  std::printf("records carried by: %s\n\n",
              log.find(", kernel TLS") != std::string::npos ? "kernel TLS"
              : log.find(", pumped") != std::string::npos   ? "the daemon's pump (no kernel TLS)"
                                                            : "unknown");
  SSL_CTX_free(tls);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string pattern(kChunk, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 131 + 7);

  onAllCoresThenTwo([&](const char* where) { table(where, mb, rounds, pattern); });
  return 0;
}
