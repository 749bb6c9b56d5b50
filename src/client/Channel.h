// A connection to a server's port, over TLS when the server speaks it, else in the clear.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct ssl_st;

/// What a TLS handshake showed of the server's certificate.
struct PeerCertificate {
  /// The SHA-256 fingerprint of the certificate, as "AB:CD:...:EF" (as `openssl x509
  /// -fingerprint -sha256` prints it).
  std::string fingerprint;
  /// Whether its chain verifies against the CAs and it names the host it was reached by.
  bool verified = false;
  /// Why it does not verify, in OpenSSL's words; empty when it does.
  std::string problem;
  /// Whether it is past its end of validity, and that end ("Jan  4 12:00:00 2027 GMT").
  bool expired = false;
  std::string notAfter;
};

/// Whom kiln trusts over TLS. Installed once, before the first connection, with
/// setTlsTrust; every method may be called from several threads at once.
class TlsTrust {
 public:
  virtual ~TlsTrust() = default;
  /// The PEM file of the CAs that certificates are verified against; empty: the system's.
  virtual std::string caFile() const = 0;
  /// Accepts the certificate of `server` ("HOST:PORT") or throws with the reason for the
  /// user.
  virtual void judge(const std::string& server, const PeerCertificate& certificate) = 0;
  /// Where `server` is recorded as one that speaks TLS ("FILE line N"); nothing when it is
  /// not.
  virtual std::optional<std::string> recordedAsTls(const std::string& server) = 0;
};

/// Makes every Channel try TLS first, trusting as `trust` says; without one (the default)
/// channels are plain.
void setTlsTrust(std::shared_ptr<TlsTrust> trust);

/// One connection, plain or TLS. The descriptor is blocking for a plain connection and
/// non-blocking for a TLS one; `read` and `write` say when a wait must come first.
/// Belongs to one thread.
class Channel {
 public:
  Channel() = default;
  ~Channel();
  Channel(Channel&& other) noexcept;
  Channel& operator=(Channel&& other) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  /// Connects to `host`:`port` within `timeoutSeconds` (0: no limit), the handshake
  /// included. With a TlsTrust installed the first connection to a server begins a TLS
  /// handshake; a server that answers in the clear (its web side takes the handshake for a
  /// bad request) or closes without a word is reached again in the clear, unless the trust
  /// records it as a TLS server: then it is refused ("HOST:PORT spoke TLS before; it does
  /// not now: ..."). A server that answers the handshake as TLS is never reached in the
  /// clear: a failed handshake or a certificate the trust refuses throws. Throws as
  /// connectSocket does when the server cannot be reached.
  static Channel open(const std::string& host, int port, int timeoutSeconds);

  /// Reads at most `size` bytes: how many came, 0 at the end of the input, or -1 with errno
  /// (EAGAIN: nothing yet; wait for `awaited()` and read again).
  ssize_t read(char* buffer, size_t size);
  /// Writes at most `size` bytes: how many went, or -1 with errno (EAGAIN: no room yet;
  /// wait for `awaited()` and write the same bytes again). A plain connection blocks unless
  /// `dontWait`; a TLS one never blocks.
  ssize_t write(const char* data, size_t size, bool dontWait);
  /// Whether bytes already received wait to be read (decrypted ones a poll does not see).
  bool buffered() const;
  /// The poll events that the last `read` or `write` which gave EAGAIN waits for.
  short awaited() const { return awaited_; }

  int fd() const { return fd_; }
  bool secure() const { return ssl_ != nullptr; }
  bool isOpen() const { return fd_ >= 0; }
  /// Ends the connection (with a TLS close notice when it can go at once).
  void close();

 private:
  Channel(int fd, ssl_st* ssl) : fd_(fd), ssl_(ssl) {}
  /// The TLS error of the last call on `ssl_` as read's or write's result.
  ssize_t tlsResult(int rc, short retryEvents);

  int fd_ = -1;
  ssl_st* ssl_ = nullptr;
  short awaited_ = 0;
};
