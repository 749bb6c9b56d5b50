#include "web/TlsServer.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/Thread.h"

namespace {

// The forward-secret AEAD suites of TLS 1.2 that current browsers and clients share, and the
// three of TLS 1.3, AES-128 first: the cheapest to run at the speed of an upload.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// What the pump moves at once in each direction: an upload is many megabytes.
constexpr size_t kPumpBuffer = 256 * 1024;
// The kernel's buffers of a pumped connection: its TCP socket's receive buffer and each end
// of the socket pair. Large, so that the sender rarely waits for the window to open and the
// pump and the interpreter move megabytes per wakeup: on loopback the daemon then spends about
// a tenth less CPU time per megabyte uploaded than with 1 MiB and the TCP default (part of the
// TCP work moves to the sender's side).
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// The most a TLS record carries.
constexpr size_t kRecord = 16 * 1024;
// After its last reply the pump waits this long for the peer to end.
constexpr int kLingerMilliseconds = 10 * 1000;

// OpenSSL's queued errors as one text (and the queue emptied).
std::string sslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text;
}

void setBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// The whole of the file at `path`, with its status, read by the caller's rights.
std::string readFile(const String& path, const char* what, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw Exception(emptyString + "cannot read " + what + " " + path + ": " + std::strerror(errno));
  }
  std::string text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Exception(emptyString + what + " " + path + " is not a plain file");
  }
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Why the key file of status `st` may not serve, or empty. Its owner: root, or without root
// rights the user reading it; its readers: owner and group, the group root's or the service's.
String keyDistrust(const String& path, const struct stat& st, gid_t serviceGroup) {
  const uid_t reader = ::geteuid();
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (st.st_uid != 0 && st.st_uid != reader) {
    return emptyString + "tlsKey " + path + " is owned by uid " + static_cast<int>(st.st_uid) +
           ", not by root";
  }
  if ((st.st_mode & S_IRWXO) != 0) {
    return emptyString + "tlsKey " + path + " has mode " + mode +
           ": others may read the private key (chmod 600 or 640)";
  }
  if ((st.st_mode & S_IRWXG) != 0 && st.st_gid != 0 && st.st_gid != serviceGroup) {
    return emptyString + "tlsKey " + path + " has mode " + mode + " and group " +
           static_cast<int>(st.st_gid) +
           ": only root's group or the daemon's may read the private key";
  }
  return {};
}

// Moves the bytes of one TLS connection between its TCP descriptor and the plain end of the
// socket pair, until both directions have ended.
class TlsPump : public Thread {
 public:
  TlsPump(SSL* ssl, int tcp, int plain, String peer, Log& log)
      : ssl_(ssl), tcp_(tcp), plain_(plain), peer_(std::move(peer)), log_(log) {}
  ~TlsPump() override {
    SSL_free(ssl_);
    ::close(tcp_);
    ::close(plain_);
  }

  void run() override {
    try {
      pump();
    } catch (const std::exception& e) {
      log_.log(1, emptyString + "TLS pump of " + peer_ + ": " + e.what());
    }
  }

 private:
  // The peer side: false once the TLS session can carry nothing more to us.
  bool readTls() {
    if (peerEnded_) return false;
    // Record after record (each at most 16 KiB) until the buffer is full or the socket has
    // no more: the plain side then takes them in one write.
    inStart_ = 0;
    inEnd_ = 0;
    while (in_.size() - inEnd_ >= kRecord) {
      int n = SSL_read(ssl_, in_.data() + inEnd_, static_cast<int>(in_.size() - inEnd_));
      if (n > 0) {
        inEnd_ += static_cast<size_t>(n);
        continue;
      }
      int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (inEnd_ == 0) tcpEvents_ |= error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return true;
      }
      if (error != SSL_ERROR_ZERO_RETURN) {
        std::string reason = sslErrors();
        // A peer that closes without close_notify (most do once they have their answer)
        // ends its side as a closed TCP connection would.
        if (!reason.empty()) log_.log(2, emptyString + "TLS from " + peer_ + " ended: " + reason);
      }
      // What came before the end goes first.
      peerEnded_ = true;
      return inEnd_ > 0;
    }
    return true;
  }

  // Our side: false once the plain end sends nothing more.
  bool readPlain() {
    ssize_t n = ::recv(plain_, out_.data(), out_.size(), MSG_DONTWAIT);
    if (n > 0) {
      outStart_ = 0;
      outEnd_ = static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      plainEvents_ |= POLLIN;
      return true;
    }
    return false;
  }

  void pump() {
    bool fromPeer = true;   // the peer may still send
    bool fromPlain = true;  // our side may still send
    bool toPlain = true;    // our side still takes what the peer sends
    bool notified = false;  // close_notify sent
    std::chrono::steady_clock::time_point lingerEnd{};
    for (;;) {
      tcpEvents_ = 0;
      plainEvents_ = 0;
      bool progress = false;
      // Peer to our side.
      if (fromPeer && inStart_ == inEnd_) {
        fromPeer = readTls();
        if (!fromPeer) ::shutdown(plain_, SHUT_WR);
        progress |= inStart_ != inEnd_;
      }
      if (inStart_ != inEnd_) {
        if (!toPlain) {
          inStart_ = inEnd_;
        } else {
          ssize_t n =
              ::send(plain_, in_.data() + inStart_, inEnd_ - inStart_, MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n > 0) {
            inStart_ += static_cast<size_t>(n);
            progress = true;
          } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            plainEvents_ |= POLLOUT;
          } else {
            // Our side closed: what the peer still sends is read and dropped.
            toPlain = false;
            inStart_ = inEnd_;
          }
        }
      }
      // Our side to the peer.
      if (fromPlain && outStart_ == outEnd_) {
        fromPlain = readPlain();
        progress |= outStart_ != outEnd_;
      }
      if (outStart_ != outEnd_) {
        int n = SSL_write(ssl_, out_.data() + outStart_, static_cast<int>(outEnd_ - outStart_));
        if (n > 0) {
          outStart_ += static_cast<size_t>(n);
          progress = true;
        } else {
          int error = SSL_get_error(ssl_, n);
          if (error == SSL_ERROR_WANT_WRITE) {
            tcpEvents_ |= POLLOUT;
          } else if (error == SSL_ERROR_WANT_READ) {
            tcpEvents_ |= POLLIN;
          } else {
            sslErrors();
            return;
          }
        }
      }
      if (!fromPlain && outStart_ == outEnd_ && !notified) {
        // Our side has said its last word: the peer is told, and given a while to end.
        SSL_shutdown(ssl_);
        sslErrors();
        ::shutdown(tcp_, SHUT_WR);
        notified = true;
        lingerEnd =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMilliseconds);
      }
      if (!fromPeer && inStart_ == inEnd_ && (notified || !toPlain)) return;
      if (progress) continue;
      int timeout = -1;
      if (notified) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        lingerEnd - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return;
        timeout = static_cast<int>(left);
      }
      // A descriptor waited on for nothing is left out: its hang-up would wake the poll at
      // once, again and again.
      pollfd fds[2] = {{tcpEvents_ != 0 ? tcp_ : -1, tcpEvents_, 0},
                       {plainEvents_ != 0 ? plain_ : -1, plainEvents_, 0}};
      int rc = ::poll(fds, 2, timeout);
      if (rc < 0 && errno != EINTR) return;
      if (rc == 0 && notified) return;
    }
  }

  SSL* ssl_;
  int tcp_;
  int plain_;
  String peer_;
  Log& log_;
  std::vector<char> in_ = std::vector<char>(kPumpBuffer);
  std::vector<char> out_ = std::vector<char>(kPumpBuffer);
  size_t inStart_ = 0, inEnd_ = 0, outStart_ = 0, outEnd_ = 0;
  short tcpEvents_ = 0;
  short plainEvents_ = 0;
  bool peerEnded_ = false;
};

}  // namespace

TlsConnection::~TlsConnection() {
  // With kernel TLS the descriptor is the plain side's, closed by its holder.
  if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
}

TlsServer::TlsServer() = default;
TlsServer::~TlsServer() = default;

bool TlsServer::startsHandshake(int fd) {
  unsigned char first = 0;
  ssize_t n;
  do {
    n = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 1 && first == kHandshakeRecord;
}

void TlsServer::load(const String& certificate, const String& key, gid_t serviceGroup) {
  struct stat keyStatus {};
  struct stat certificateStatus {};
  const std::string keyText = readFile(key, "tlsKey", keyStatus);
  if (String why = keyDistrust(key, keyStatus, serviceGroup); !why.empty()) {
    throw Exception(why);
  }
  const std::string chainText = readFile(certificate, "tlsCertificate", certificateStatus);

  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) throw Exception(emptyString + "TLS: " + sslErrors());
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_NO_COMPRESSION | SSL_OP_ENABLE_KTLS);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Several records to a read of the socket.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kPumpBuffer);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    throw Exception(emptyString + "TLS: cipher list refused: " + sslErrors());
  }
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) {
    throw Exception(emptyString + "TLS: cipher suites refused: " + sslErrors());
  }
  SSL_CTX_set_dh_auto(ctx, 1);

  // The certificate, then the chain that follows it in the file.
  std::unique_ptr<BIO, decltype(&BIO_free)> chain(
      BIO_new_mem_buf(chainText.data(), static_cast<int>(chainText.size())), BIO_free);
  X509* leaf = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) {
    sslErrors();
    throw Exception(emptyString + "tlsCertificate " + certificate + " holds no PEM certificate");
  }
  const int used = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (used != 1) {
    throw Exception(emptyString + "tlsCertificate " + certificate + ": " + sslErrors());
  }
  while (X509* link = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, link) != 1) {
      X509_free(link);
      throw Exception(emptyString + "tlsCertificate " + certificate + ": " + sslErrors());
    }
  }
  ERR_clear_error();  // the end of the chain reads as an error

  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())), BIO_free);
  EVP_PKEY* privateKey = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
  if (privateKey == nullptr) {
    sslErrors();
    throw Exception(emptyString + "tlsKey " + key +
                    " holds no PEM private key (or one protected by a passphrase)");
  }
  const int keyUsed = SSL_CTX_use_PrivateKey(ctx, privateKey);
  EVP_PKEY_free(privateKey);
  if (keyUsed != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    sslErrors();
    throw Exception(emptyString + "tlsKey " + key + " does not belong to the certificate in " +
                    certificate);
  }
  MutexLock lock(mutex_);
  context_ = std::move(context);
}

bool TlsServer::reload(const String& certificate, const String& key, gid_t serviceGroup, Log& log) {
  try {
    load(certificate, key, serviceGroup);
  } catch (const Exception& e) {
    log.log(1,
            emptyString + "TLS certificate and key not reloaded, the old ones stay: " + e.message);
    return false;
  }
  log.log(1, emptyString + "TLS certificate " + certificate + " and key " + key + " reloaded");
  return true;
}

bool TlsServer::enabled() const { return context() != nullptr; }

std::shared_ptr<ssl_ctx_st> TlsServer::context() const {
  MutexLock lock(mutex_);
  return context_;
}

std::unique_ptr<TlsConnection> TlsServer::accept(int fd, const String& peer, Log& log) {
  const std::shared_ptr<SSL_CTX> ctx = context();
  SSL* ssl = ctx ? SSL_new(ctx.get()) : nullptr;
  if (ssl == nullptr) {
    log.log(1,
            emptyString + "TLS handshake with " + peer + " refused: no credentials " + sslErrors());
    ::close(fd);
    return nullptr;
  }
  const auto fail = [&](const String& why) -> std::unique_ptr<TlsConnection> {
    log.log(1, emptyString + "TLS handshake with " + peer + " refused: " + why);
    SSL_free(ssl);
    ::close(fd);
    return nullptr;
  };
  ERR_clear_error();
  SSL_set_fd(ssl, fd);
  setBlocking(fd, false);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(handshakeMilliseconds_);
  for (;;) {
    int rc = SSL_accept(ssl);
    if (rc == 1) break;
    int error = SSL_get_error(ssl, rc);
    short events;
    if (error == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      std::string reason = sslErrors();
      if (reason.empty()) reason = error == SSL_ERROR_SYSCALL ? "the client went away" : "error";
      return fail(String(reason));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      return fail(emptyString + "not done within " + handshakeMilliseconds_ + " ms");
    }
    pollfd ready{fd, events, 0};
    if (::poll(&ready, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      return fail(String(std::strerror(errno)));
    }
  }

  std::unique_ptr<TlsConnection> connection(new TlsConnection);
  connection->version_ = String(SSL_get_version(ssl));
  if (BIO_get_ktls_send(SSL_get_wbio(ssl)) && BIO_get_ktls_recv(SSL_get_rbio(ssl))) {
    // The kernel carries the records: the descriptor is the plain side.
    setBlocking(fd, true);
    connection->plain_ = fd;
    connection->ssl_ = ssl;
    log.log(2, emptyString + connection->version_ + " with " + peer + ", kernel TLS");
    return connection;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return fail(emptyString + "socketpair: " + std::strerror(errno));
  }
  // An upload flows in big steps (the kernel caps the sizes at net.core.[rw]mem_max).
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  for (int end : pair) {
    ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    ::setsockopt(end, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  }
  auto* pump = new TlsPump(ssl, fd, pair[1], peer, log);
  if (int rc = pump->start(); rc != 0) {
    delete pump;
    ::close(pair[0]);
    log.log(1, emptyString + "TLS with " + peer + ": cannot start its thread: error " + rc);
    return nullptr;
  }
  connection->plain_ = pair[0];
  log.log(2, emptyString + connection->version_ + " with " + peer + ", pumped");
  return connection;
}
