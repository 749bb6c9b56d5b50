/*
 * Accepts connections on a second port and answers each on its own thread, with the metrics or
 * JSON where Metrics::respond takes the path and otherwise with a redirect to the main port. The
 * accept loop claims a place in the shared atomic counter, then hands the descriptor to a Request.
 * That thread runs finish(), which settles TLS or plain, lets serve() read and answer one request,
 * and gives the place back. Every path that drops a connection must return its place, or the port
 * would slowly stop serving.
 */
#include "web/StatusServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/PeerAddress.h"
#include "core/PrintWriter.h"
#include "core/SocketInputStream.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/HTTPServer.h"
#include "web/Metrics.h"
#include "web/TlsServer.h"

namespace {

// A colon or bracket is refused too, so "kiln:8080" or "[::1]" makes locationFor() use the local
// address instead; the port is appended there.
bool isPlainHostName(const String& host) {
  if (host.empty()) return false;
  for (char c : host.view()) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The local address of connection `fd` in dotted form, "127.0.0.1" when it cannot be told.
String localAddressOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  char text[INET6_ADDRSTRLEN] = "127.0.0.1";
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    if (address.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
      char v6[INET6_ADDRSTRLEN];
      if (::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, v6,
                      sizeof v6) != nullptr) {
        // The brackets keep the address apart from the port that follows: "[::1]:8080".
        return emptyString + "[" + v6 + "]";
      }
    }
  }
  return String(text);
}

}  // namespace

// One connection of the status port on a thread of its own.
class StatusServer::Request : public Thread {
 public:
  Request(StatusServer& server, int fd, int n) : server_(server), fd_(fd), n_(n) {}
  void run() override { server_.finish(fd_, n_); }

 private:
  StatusServer& server_;
  int fd_;
  int n_;
};

StatusServer::StatusServer(int port, Status::PortOpener openPort, Status& status, Log& log)
    : port_(port), openPort_(std::move(openPort)), status_(status), log_(log) {}

String StatusServer::locationFor(const String& host, int fd, int mainPort, bool overTls) {
  // The host goes into a header the browser follows: only a plain name may pass.
  String target = isPlainHostName(host) ? host : localAddressOf(fd);
  return emptyString + (overTls ? "https://" : "http://") + target + ":" + mainPort;
}

void StatusServer::run() {
  log_.debug("StatusServer", "started");
  int listener;
  try {
    listener = openPort_(port_);
  } catch (const Exception& e) {
    log_.log(1, emptyString + "StatusServer: " + e.message);
    return;
  }
  int n = 0;
  for (;;) {
    // Close-on-exec keeps the connection from being inherited by programs the process starts.
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR) {
        log_.debug("StatusServer", "accept: error %d", errno);
        // Out of descriptors, say: do not spin while the condition lasts.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    ++n;
    log_.debug("StatusServer", "Status-Request %d accepted", n);
    // fetch_add returns the count before this connection: 63 admits it as the 64th, 64 turns it
    // away and the place is given back at once.
    if (serving_.fetch_add(1) >= kMaxConnections) {
      serving_.fetch_sub(1);
      log_.debug("StatusServer", "Status-Request %d closed: %d served already", n, kMaxConnections);
      ::close(fd);
      continue;
    }
    auto* request = new Request(*this, fd, n);
    // Once started, the thread owns the descriptor and the place, and this loop touches neither
    // again. If the start fails, finish() never runs, so both are released here along with the
    // object.
    if (int rc = request->start(); rc != 0) {
      delete request;
      serving_.fetch_sub(1);
      log_.debug("StatusServer", "Status-Request %d closed: no thread (error %d)", n, rc);
      ::close(fd);
    }
  }
}

void StatusServer::finish(int fd, int n) {
  // A connection that opens with a TLS handshake is served on its plain side; the TCP
  // descriptor stays the address the redirect names.
  std::unique_ptr<TlsConnection> tls;
  pollfd first{fd, POLLIN, 0};
  // TLS can be told only from the first bytes, so this waits for them. A timeout or poll error
  // falls through to plain serving, where serve() starts a deadline of its own.
  if (::poll(&first, 1, status_.requestMilliseconds()) > 0 && status_.takesTls(fd)) {
    std::string peer;
    int peerPort = 0;
    if (!peerAddressOf(fd, peer, peerPort)) peer = "unknown";
    tls = status_.tls()->accept(fd, String(peer), log_);
    if (!tls) {
      log_.debug("StatusServer", "Status-Request %d terminated", n);
      serving_.fetch_sub(1);
      return;
    }
  }
  const int plain = tls ? tls->plainDescriptor() : fd;
  try {
    serve(plain, fd, tls != nullptr);
  } catch (const Exception& e) {
    log_.debug("StatusServer", "Exception: %s", e.message.c_str());
  }
  ::shutdown(plain, SHUT_WR);
  ::close(plain);
  log_.debug("StatusServer", "Status-Request %d terminated", n);
  serving_.fetch_sub(1);
}

void StatusServer::serve(int fd, int origin, bool overTls) {
  SocketInputStream input(fd);
  // The deadline is a fixed point in time, so a peer sending one byte now and then cannot extend
  // it. It is set before the request is read from the input.
  input.setDeadline(std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(status_.requestMilliseconds()));
  PrintWriter writer(log_, fd);
  HTTPRequest request(log_, input);
  HTTPResponse machine;
  if (Metrics::respond(status_, request.uri, machine)) return machine.send(writer);
  // Takes `origin` rather than `fd`, because over TLS the plain descriptor is not the TCP
  // connection whose local address is needed.
  HTTPResponse response = HTTPResponse::movedPermanently(
      locationFor(request.host, origin, status_.config().portNo(), overTls));
  response.send(writer);
}
