// kiln's upload over TLS against its upload in the clear, measured in the same run:
//
//  1. plain: kiln's connection (NativeClient, the class kiln sends files with) uploads
//     "putFile" pieces of 1 MB to the real daemon, one client alone and then four at once,
//     each in a session of its own;
//  2. TLS: the same, with kiln's TLS on (the certificate made by the openssl command and
//     verified against its CA). With `daemon` as the third argument the daemon speaks TLS
//     itself (configured with tlsCertificate and tlsKey); with `proxy` (the default) a TLS
//     terminator in this program stands in front of the plain daemon, and a plain relay of
//     the same shape is measured beside it, so that the relay's own cost can be told apart.
//
// Prints MB/s (median of the rounds, with the slowest and fastest round) and the ratio TLS /
// plain (target >= 0.7), first on all cores and then on two (CPUs 0 and 1, as `taskset -c
// 0,1` would; the daemon is started again there).
//
//   kiln_bench_kiln_tls_upload [MB per client] [rounds] [proxy|daemon]   (defaults: 256, 3, proxy)
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "UploadRates.h"
#include "client/Channel.h"
#include "client/NativeClient.h"
#include "core/Exception.h"
#include "daemon/DaemonProcess.h"
#include "support/Loopback.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPiece = 1 << 20;  // as kiln's upload sends

// Takes what verifies against the CA, and nothing else.
class VerifiedOnly : public TlsTrust {
 public:
  explicit VerifiedOnly(std::string ca) : ca_(std::move(ca)) {}
  std::string caFile() const override { return ca_; }
  void judge(const std::string& server, const PeerCertificate& certificate) override {
    if (!certificate.verified) {
      std::fprintf(stderr, "%s: %s\n", server.c_str(), certificate.problem.c_str());
      std::exit(1);
    }
  }
  std::optional<std::string> recordedAsTls(const std::string&) override { return "here"; }

 private:
  std::string ca_;
};

// A relay on a loopback port in front of the daemon: each connection it takes (over TLS
// with `context`, else in the clear) goes on to the daemon in the clear.
class Relay {
 public:
  Relay(int daemonPort, SSL_CTX* context) : daemonPort_(daemonPort), context_(context) {
    sockaddr_in address;
    listener_ = loopbackListener(address);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        connections_.emplace_back([this, fd] { relay(fd); });
      }
    });
  }
  ~Relay() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void relay(int client) {
    SSL* ssl = nullptr;
    if (context_ != nullptr) {
      ssl = SSL_new(context_);
      SSL_set_fd(ssl, client);
      SSL_set_read_ahead(ssl, 1);
      if (SSL_accept(ssl) != 1) std::exit(1);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(daemonPort_));
    const int daemon = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(daemon, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(1);
    std::vector<char> buffer(256 * 1024);
    for (bool open = true; open;) {
      pollfd fds[2] = {{client, POLLIN, 0}, {daemon, POLLIN, 0}};
      if (ssl == nullptr || !SSL_has_pending(ssl)) ::poll(fds, 2, -1);
      if ((ssl != nullptr && SSL_has_pending(ssl)) || fds[0].revents != 0) {
        // A TLS read gives one record (16 KB at most): the records already here go on as one.
        int n = ssl != nullptr ? SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))
                               : static_cast<int>(::read(client, buffer.data(), buffer.size()));
        if (n <= 0) break;
        while (ssl != nullptr && SSL_has_pending(ssl) && buffer.size() - n >= 16384) {
          const int more = SSL_read(ssl, buffer.data() + n, static_cast<int>(buffer.size() - n));
          if (more <= 0) break;
          n += more;
        }
        for (int done = 0; done < n;) {
          const ssize_t w =
              ::send(daemon, buffer.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
          if (w <= 0) std::exit(1);
          done += static_cast<int>(w);
        }
      }
      if (fds[1].revents != 0) {
        const ssize_t n = ::read(daemon, buffer.data(), buffer.size());
        if (n <= 0) break;
        open = ssl != nullptr
                   ? SSL_write(ssl, buffer.data(), static_cast<int>(n)) == n
                   : ::send(client, buffer.data(), static_cast<size_t>(n), MSG_NOSIGNAL) == n;
      }
    }
    if (ssl != nullptr) SSL_free(ssl);
    ::close(daemon);
    ::close(client);
  }

  int daemonPort_;
  SSL_CTX* context_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

// Seconds for `clients` connections at once to upload `bytesEach` bytes each to `port`.
double uploadSeconds(int port, int clients, size_t bytesEach, const std::string& piece, int round) {
  std::vector<std::unique_ptr<NativeClient>> connections;
  for (int i = 0; i < clients; ++i) {
    connections.push_back(std::make_unique<NativeClient>());
    if (!connections.back()->connect("127.0.0.1", port).ok ||
        !connections.back()->command("newSession").ok) {
      std::fprintf(stderr, "no session\n");
      std::exit(1);
    }
  }
  std::atomic<bool> failed{false};
  std::vector<std::thread> senders;
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    senders.emplace_back([&, i] {
      NativeClient& c = *connections[static_cast<size_t>(i)];
      try {
        c.sendBytes("putFile f" + std::to_string(round) + " " + std::to_string(bytesEach) +
                    " 644 0\n");
        for (size_t sent = 0; sent < bytesEach; sent += piece.size()) {
          c.sendBytes(std::string_view(piece).substr(0, std::min(piece.size(), bytesEach - sent)));
        }
        if (c.readReply().text != "file stored") failed = true;
      } catch (const Exception& e) {
        std::fprintf(stderr, "upload failed: %s\n", e.message.str().c_str());
        failed = true;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& c : connections) c->command("quit");
  if (failed) std::exit(1);
  return seconds;
}

struct Certificates {
  TempDir dir;
  bool made = false;
  Certificates() {
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    const std::string d = dir.path();
    writeFile(dir / "ext", "subjectAltName=IP:127.0.0.1\n");
    made = std::system(("cd " + d + " && (openssl req -x509 " + key +
                        " -keyout ca.key -out ca.pem -days 2 -subj /CN=BenchCA && openssl req " +
                        key + " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && " +
                        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -out " +
                        "server.pem -days 2 -extfile ext) >/dev/null 2>&1")
                           .c_str()) == 0;
  }
};

void uploadTable(const char* cores, size_t mb, int rounds, bool daemonTls,
                 const Certificates& certs, const std::string& piece) {
  const size_t bytesEach = mb * 1024 * 1024;
  const int sessionMB = static_cast<int>(mb) * (rounds + 1) * 3 + 16;
  DaemonProcess daemon;
  daemon.addConfigLine("logLevel=1");
  daemon.addConfigLine("maxMBytesPerSession=" + std::to_string(sessionMB));
  daemon.addConfigLine("maxMBytesInSpoolDir=" + std::to_string(8 * sessionMB));
  daemon.addConfigLine("maxOpenSessions=16");
  if (daemonTls) {
    daemon.addConfigLine("tlsCertificate=" + certs.dir / "server.pem");
    daemon.addConfigLine("tlsKey=" + certs.dir / "server.key");
  }
  daemon.start();

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_default_read_buffer_len(context, 256 * 1024);
  SSL_CTX_use_certificate_file(context, (certs.dir / "server.pem").c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(context, (certs.dir / "server.key").c_str(), SSL_FILETYPE_PEM);
  std::unique_ptr<Relay> plainRelay, tlsRelay;
  if (!daemonTls) {
    plainRelay = std::make_unique<Relay>(daemon.port(), nullptr);
    tlsRelay = std::make_unique<Relay>(daemon.port(), context);
  }
  const std::shared_ptr<TlsTrust> trust = std::make_shared<VerifiedOnly>(certs.dir / "ca.pem");

  std::printf(
      "%s: upload of %zu MB per client in pieces of 1 MB, median of %d rounds "
      "(slowest-fastest)%s\n",
      cores, mb, rounds, daemonTls ? ", TLS by the daemon" : ", TLS by a relay");
  std::printf("%-8s %24s %24s %24s %8s\n", "clients", "plain MB/s",
              daemonTls ? "-" : "plain relay MB/s", "TLS MB/s", "ratio");
  int round = 0;
  for (int clients : {1, 4}) {
    std::vector<double> plain, relayed, tls;
    for (int r = 0; r < rounds; ++r, ++round) {
      setTlsTrust(nullptr);
      plain.push_back(uploadSeconds(daemon.port(), clients, bytesEach, piece, 3 * round));
      if (plainRelay) {
        relayed.push_back(
            uploadSeconds(plainRelay->port(), clients, bytesEach, piece, 3 * round + 1));
      }
      setTlsTrust(trust);
      tls.push_back(uploadSeconds(tlsRelay ? tlsRelay->port() : daemon.port(), clients, bytesEach,
                                  piece, 3 * round + 2));
      setTlsTrust(nullptr);
    }
    const double total = static_cast<double>(mb) * clients;
    const Rates p = rates(total, plain);
    const Rates t = rates(total, tls);
    char relayText[64] = "-";
    if (!relayed.empty()) {
      const Rates q = rates(total, relayed);
      std::snprintf(relayText, sizeof relayText, "%8.1f (%6.1f-%6.1f)", q.median, q.slowest,
                    q.fastest);
    }
    std::printf("%-8d %8.1f (%6.1f-%6.1f) %24s %8.1f (%6.1f-%6.1f) %8.2f\n", clients, p.median,
                p.slowest, p.fastest, relayText, t.median, t.slowest, t.fastest,
                t.median / p.median);
    std::fflush(stdout);
  }
  plainRelay.reset();
  tlsRelay.reset();
  SSL_CTX_free(context);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const bool daemonTls = argc > 3 && std::string(argv[3]) == "daemon";
  std::string piece(kPiece, '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 131 + 7);
  const Certificates certs;
  if (!certs.made) {
    std::fprintf(stderr, "the openssl command cannot make the certificates\n");
    return 1;
  }
  onAllCoresThenTwo(
      [&](const char* where) { uploadTable(where, mb, rounds, daemonTls, certs, piece); });
  return 0;
}
