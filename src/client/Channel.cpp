#include "client/Channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>

#include "client/NativeClient.h"
#include "core/Exception.h"
#include "core/Mutex.h"

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Mutex trustMutex;
std::shared_ptr<TlsTrust> installedTrust GUARDED_BY(trustMutex);
// The servers of this run that answered a handshake in the clear: the next connection to
// one of them goes there in the clear at once.
std::set<std::string> plainServers GUARDED_BY(trustMutex);

std::shared_ptr<TlsTrust> currentTrust() {
  MutexLock lock(trustMutex);
  return installedTrust;
}

bool knownPlain(const std::string& server) {
  MutexLock lock(trustMutex);
  return plainServers.count(server) > 0;
}

void rememberPlain(const std::string& server) {
  MutexLock lock(trustMutex);
  plainServers.insert(server);
}

// OpenSSL's reasons for the failure of the last call, oldest first.
std::string tlsErrors() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (!text.empty()) text += "; ";
    text += reason != nullptr ? reason : "error " + std::to_string(ERR_GET_REASON(e));
  }
  return text.empty() ? "the connection ended" : text;
}

// OpenSSL writes to the socket with write(2), so a server that has gone would raise SIGPIPE
// and end the program. The signal is held back around OpenSSL's calls, and taken away when
// one of them raised it.
class PipeGuard {
 public:
  PipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~PipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      const timespec none{};
      sigtimedwait(&pipe_, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  PipeGuard(const PipeGuard&) = delete;
  PipeGuard& operator=(const PipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t saved_;
  bool wasPending_ = false;
};

// The client side's settings, made once: TLS 1.2 or later, the trust's CAs. The chain is
// verified in every handshake, but a certificate that does not verify does not end it:
// the trust judges it afterwards (trust on first use).
SSL_CTX* clientContext(const TlsTrust& trust) {
  static SSL_CTX* const context = [&trust] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) throw Exception("cannot set up TLS: %s", tlsErrors().c_str());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // AES-128-GCM first: as safe, and the cheaper to encrypt an upload with.
    SSL_CTX_set_ciphersuites(ctx,
                             "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                             "TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
#ifdef SSL_OP_ENABLE_KTLS
    // The kernel encrypts what is sent where it can; elsewhere OpenSSL does it.
    SSL_CTX_set_options(ctx, SSL_OP_ENABLE_KTLS);
#endif
    const std::string ca = trust.caFile();
    const int loaded = ca.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                  : SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
    if (loaded != 1) {
      const std::string why = tlsErrors();
      SSL_CTX_free(ctx);
      throw Exception("cannot read the CA file %s: %s", ca.c_str(), why.c_str());
    }
    return ctx;
  }();
  return context;
}

bool isAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Waits for `events` on `fd` until `deadlineMs` (below 0: no limit); false on time-out.
bool waitFor(int fd, short events, int64_t deadlineMs) {
  for (;;) {
    int step = -1;
    if (deadlineMs >= 0) {
      step = static_cast<int>(std::max<int64_t>(0, deadlineMs - nowMs()));
      if (step == 0) return false;
    }
    pollfd pfd{fd, events, 0};
    const int rc = ::poll(&pfd, 1, step);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;  // the next call reports it
  }
}

PeerCertificate peerCertificate(SSL* ssl) {
  PeerCertificate peer;
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return peer;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha256(), md, &length);
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) peer.fingerprint += ':';
    peer.fingerprint += hex[md[i] >> 4];
    peer.fingerprint += hex[md[i] & 15];
  }
  const long result = SSL_get_verify_result(ssl);
  peer.verified = result == X509_V_OK;
  if (!peer.verified) peer.problem = X509_verify_cert_error_string(result);
  // A chain that verifies up to its validity reports the end of validity last.
  peer.expired =
      result == X509_V_ERR_CERT_HAS_EXPIRED || X509_cmp_current_time(X509_get0_notAfter(cert)) < 0;
  if (BIO* text = BIO_new(BIO_s_mem())) {
    ASN1_TIME_print(text, X509_get0_notAfter(cert));
    char* data = nullptr;
    const long size = BIO_get_mem_data(text, &data);
    peer.notAfter.assign(data, static_cast<size_t>(size));
    BIO_free(text);
  }
  X509_free(cert);
  return peer;
}

}  // namespace

void setTlsTrust(std::shared_ptr<TlsTrust> trust) {
  MutexLock lock(trustMutex);
  installedTrust = std::move(trust);
}

Channel::~Channel() { close(); }

Channel::Channel(Channel&& other) noexcept
    : fd_(other.fd_), ssl_(other.ssl_), awaited_(other.awaited_) {
  other.fd_ = -1;
  other.ssl_ = nullptr;
}

Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    ssl_ = other.ssl_;
    awaited_ = other.awaited_;
    other.fd_ = -1;
    other.ssl_ = nullptr;
  }
  return *this;
}

void Channel::close() {
  if (ssl_ != nullptr) {
    PipeGuard guard;
    SSL_shutdown(ssl_);  // the close notice, when the socket takes it now
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Channel Channel::open(const std::string& host, int port, int timeoutSeconds) {
  const std::shared_ptr<TlsTrust> trust = currentTrust();
  const std::string server = host + ":" + std::to_string(port);
  if (!trust || knownPlain(server))
    return Channel(connectSocket(host, port, timeoutSeconds), nullptr);

  const int64_t until = timeoutSeconds > 0 ? nowMs() + int64_t{timeoutSeconds} * 1000 : -1;
  SSL_CTX* const context = clientContext(*trust);
  Channel channel(connectSocket(host, port, timeoutSeconds), nullptr);
  channel.ssl_ = SSL_new(context);
  if (channel.ssl_ == nullptr) throw Exception("cannot set up TLS: %s", tlsErrors().c_str());
  ::fcntl(channel.fd_, F_SETFL, ::fcntl(channel.fd_, F_GETFL) | O_NONBLOCK);
  // Until the server's first byte has been looked at, OpenSSL reads from an empty buffer:
  // the hello goes out, and what comes back is judged before OpenSSL takes it.
  BIO* held = BIO_new(BIO_s_mem());
  BIO* socket = BIO_new_socket(channel.fd_, BIO_NOCLOSE);
  if (held == nullptr || socket == nullptr) {
    BIO_free(held);
    BIO_free(socket);
    throw Exception("cannot set up TLS: %s", tlsErrors().c_str());
  }
  BIO_set_mem_eof_return(held, -1);
  SSL_set_bio(channel.ssl_, held, socket);
  X509_VERIFY_PARAM* param = SSL_get0_param(channel.ssl_);
  if (isAddress(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(channel.ssl_, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }

  // A server in the clear answers the hello with bytes of another kind (our own web side
  // takes it for a bad request), or ends the connection without a word; a TLS server's
  // first byte begins a handshake record (0x16) or an alert (0x15).
  bool heard = false;
  bool plain = false;
  for (;;) {
    ERR_clear_error();
    int rc;
    {
      PipeGuard guard;
      rc = SSL_connect(channel.ssl_);
    }
    if (rc == 1) break;
    const int error = SSL_get_error(channel.ssl_, rc);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      throw Exception("the TLS handshake with %s failed: %s", server.c_str(), tlsErrors().c_str());
    }
    const short events = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    if (!waitFor(channel.fd_, events, until)) {
      throw Exception("no answer from %s within %d s", server.c_str(), timeoutSeconds);
    }
    if (heard || events != POLLIN) continue;
    unsigned char first = 0;
    const ssize_t n = ::recv(channel.fd_, &first, 1, MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0 || (first != 0x16 && first != 0x15)) {
      plain = true;
      break;
    }
    heard = true;
    BIO* reader = BIO_new_socket(channel.fd_, BIO_NOCLOSE);
    if (reader == nullptr) throw Exception("cannot set up TLS: %s", tlsErrors().c_str());
    SSL_set0_rbio(channel.ssl_, reader);
  }

  if (plain) {
    ERR_clear_error();
    channel.close();
    if (const std::optional<std::string> where = trust->recordedAsTls(server)) {
      throw Exception(
          "%s spoke TLS before; it does not now: it answers in the clear, as a server without "
          "TLS or someone in between would. If the server gave TLS up, remove %s",
          server.c_str(), where->c_str());
    }
    rememberPlain(server);
    return Channel(connectSocket(host, port, timeoutSeconds), nullptr);
  }
  const PeerCertificate peer = peerCertificate(channel.ssl_);
  if (peer.fingerprint.empty()) throw Exception("%s sent no certificate", server.c_str());
  trust->judge(server, peer);
  return channel;
}

ssize_t Channel::tlsResult(int rc, short retryEvents) {
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ:
      awaited_ = POLLIN;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_WANT_WRITE:
      awaited_ = POLLOUT;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_SYSCALL:
      if (errno == 0) errno = retryEvents == POLLIN ? 0 : EPIPE;
      ERR_clear_error();
      return errno == 0 ? 0 : -1;
    default: {
      // A server that closes without its close notice ends the input as a plain one does.
      const unsigned long e = ERR_peek_error();
      ERR_clear_error();
      if (retryEvents == POLLIN && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return 0;
      errno = EPROTO;
      return -1;
    }
  }
}

ssize_t Channel::read(char* buffer, size_t size) {
  if (ssl_ == nullptr) return ::read(fd_, buffer, size);
  ERR_clear_error();
  size_t got = 0;
  const int rc = SSL_read_ex(ssl_, buffer, size, &got);
  if (rc == 1) return static_cast<ssize_t>(got);
  return tlsResult(rc, POLLIN);
}

ssize_t Channel::write(const char* data, size_t size, bool dontWait) {
  if (ssl_ == nullptr) {
    return ::send(fd_, data, size, MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0));
  }
  if (size == 0) return 0;
  ERR_clear_error();
  size_t sent = 0;
  int rc;
  {
    PipeGuard guard;
    rc = SSL_write_ex(ssl_, data, size, &sent);
  }
  if (rc == 1) return static_cast<ssize_t>(sent);
  return tlsResult(rc, POLLOUT);
}

bool Channel::buffered() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }
