// The first bytes of a connection as the ports tell them apart: a TLS handshake record goes
// to the handshake (with a certificate and key read by the ports' own loader), anything else
// to the HTTP request reader, whose method word "KILN" hands over to the interpreter. The
// bytes come through a socket pair, as a peer's do, and end with the peer's close.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/SocketInputStream.h"
#include "web/HTTPRequest.h"
#include "web/TlsServer.h"

namespace {

// A self-signed certificate and its key in the working directory, loaded once.
TlsServer& tlsServer() {
  static TlsServer* server = [] {
    const std::string key = fuzz::workDir() + "/tls-key.pem";
    const std::string certificate = fuzz::workDir() + "/tls-cert.pem";
    EVP_PKEY* pkey = EVP_EC_gen("P-256");
    X509* x509 = X509_new();
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 86400);
    X509_set_pubkey(x509, pkey);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x509), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x509, X509_get_subject_name(x509));
    X509_sign(x509, pkey, EVP_sha256());
    if (FILE* out = std::fopen(key.c_str(), "w")) {
      ::fchmod(::fileno(out), 0600);
      PEM_write_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr);
      std::fclose(out);
    }
    if (FILE* out = std::fopen(certificate.c_str(), "w")) {
      PEM_write_X509(out, x509);
      std::fclose(out);
    }
    X509_free(x509);
    EVP_PKEY_free(pkey);
    auto* made = new TlsServer;
    made->load(String(certificate), String(key), ::getgid());
    // Every input ends with the peer's close; the limit only bounds a stuck handshake.
    made->setHandshakeMilliseconds(200);
    return made;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What a socket pair holds without a reader.
  if (size > 65536) return 0;
  TlsServer& tls = tlsServer();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  const int buffer = 1 << 18;
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (::send(pair[0], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
    ::close(pair[0]);
    ::close(pair[1]);
    return 0;
  }
  ::shutdown(pair[0], SHUT_WR);
  if (TlsServer::startsHandshake(pair[1])) {
    // No input completes a handshake: the peer never answers the server's flight.
    std::unique_ptr<TlsConnection> connection = tls.accept(pair[1], String("fuzz"), fuzz::log());
    if (connection) ::close(connection->plainDescriptor());
  } else {
    SocketInputStream stream(pair[1], size % 2 == 0 ? 4096 : 7);
    try {
      HTTPRequest request(fuzz::log(), stream);
      (void)request.method.equalsIgnoreCase("KILN");
    } catch (const Exception&) {
    }
    ::close(pair[1]);
  }
  ::close(pair[0]);
  return 0;
}
