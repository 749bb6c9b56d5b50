// TLS on the ports: the certificate and key held in memory, the handshake of a connection
// that opened with a handshake record, and the plain descriptor it is served on afterwards.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>

#include "core/Mutex.h"
#include "core/String.h"

class Log;
struct ssl_ctx_st;

/// A connection after its handshake. Its plain descriptor carries the connection's bytes in
/// the clear and is served as an accepted TCP connection is. With kernel TLS that is the
/// TCP descriptor itself (the kernel encrypts; splice works on it); otherwise one end of a
/// socket pair whose other end a pump thread of its own moves through the TLS session.
/// Either way whoever holds the plain descriptor closes it; the pump ends after both sides
/// have ended (or the peer went silent for the linger time after its last reply).
class TlsConnection {
 public:
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  int plainDescriptor() const { return plain_; }
  /// The kernel carries the TLS records in both directions (no pump).
  bool kernelTls() const { return ssl_ != nullptr; }
  /// "TLSv1.3" and the like.
  const String& version() const { return version_; }

 private:
  friend class TlsServer;
  TlsConnection() = default;

  int plain_ = -1;
  // Kept only with kernel TLS, for as long as the connection lives.
  void* ssl_ = nullptr;
  String version_;
};

/// The ports' TLS credentials, one for the process, shared by every connection thread.
///
/// The certificate and key are read into memory (an SSL_CTX) by `load`, as root at
/// start-up, and again by `reload`, which keeps the ones in force when the files cannot be
/// read. A handshake takes the context in force as it begins. Offers TLS 1.2 and 1.3 only,
/// forward-secret AEAD ciphers for 1.2, asks for no client certificate and keeps no
/// sessions.
class TlsServer {
 public:
  /// A handshake not done within this time ends the connection.
  static constexpr int kHandshakeSeconds = 10;
  /// Test hook: the handshake's limit in milliseconds.
  static constexpr const char* kHandshakeDeadlineVariable = "KilnhostTlsHandshakeMs";
  /// The first byte of a TLS record that carries a handshake.
  static constexpr unsigned char kHandshakeRecord = 0x16;

  TlsServer();
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  /// Reads `certificate` and `key` and puts them in force. The key file must be readable
  /// by no one but its owner and its group, its group root's or `serviceGroup`, and its owner
  /// root, or (read without root rights) the reading user. Throws an Exception that names the
  /// file and the fault: a key others may read, a key of another owner, a file that cannot be
  /// read or parsed, a key that does not belong to the certificate.
  void load(const String& certificate, const String& key, gid_t serviceGroup);
  /// `load`, logging the outcome to `log`; on failure the credentials in force stay.
  /// Returns whether the new ones took.
  bool reload(const String& certificate, const String& key, gid_t serviceGroup, Log& log);
  /// Whether credentials are in force.
  bool enabled() const;
  /// Sets the handshake's limit (kHandshakeSeconds unless set).
  void setHandshakeMilliseconds(int milliseconds) { handshakeMilliseconds_ = milliseconds; }

  /// Runs the server side of a handshake on `fd` (which this call owns from now on, and
  /// closes on failure), within the handshake's limit. On success the connection's plain
  /// side; on failure nullptr, after a record of level 1 naming `peer` and the reason
  /// (garbage, a protocol refused, a deadline passed, a client that went away).
  std::unique_ptr<TlsConnection> accept(int fd, const String& peer, Log& log) EXCLUDES(mutex_);

  /// Whether the next byte waiting on `fd` starts a TLS handshake record; reads nothing.
  static bool startsHandshake(int fd);

 private:
  std::shared_ptr<ssl_ctx_st> context() const EXCLUDES(mutex_);

  mutable Mutex mutex_;
  std::shared_ptr<ssl_ctx_st> context_ GUARDED_BY(mutex_);
  int handshakeMilliseconds_ = kHandshakeSeconds * 1000;
};
