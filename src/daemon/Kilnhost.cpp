#include "daemon/Kilnhost.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/PeerAddress.h"
#include "daemon/Memory.h"
#include "daemon/WebSocketBridge.h"
#include "server/Server.h"
#include "server/ServerContext.h"
#include "web/HTTPServer.h"
#include "web/Status.h"
#include "web/TlsServer.h"

Kilnhost::Kilnhost(std::unique_ptr<Socket> socket, ServerContext& context, Status& status,
                   std::atomic<int32_t>& live, IdleConnectionThreads& idle)
    : socket(std::move(socket)), context_(context), status_(status), live_(live), idle_(idle) {}

Kilnhost::~Kilnhost() { endConnection(); }

void Kilnhost::endConnection() {
  if (!socket) return;
  socket.reset();
  tls_.reset();
  // The last one gone: what the connection threads freed goes back to the system.
  if (--live_ == 0) returnFreeMemory();
}

bool IdleConnectionThreads::handOver(std::unique_ptr<Socket>& socket) {
  {
    MutexLock lock(mutex_);
    if (waiting_ <= sockets_.size()) return false;
    sockets_.push_back(std::move(socket));
  }
  // Told after the lock is given up, so that the thread woken does not wait for it.
  handed_.notifyOne();
  return true;
}

std::unique_ptr<Socket> IdleConnectionThreads::next() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kIdleMilliseconds);
  MutexLock lock(mutex_);
  ++waiting_;
  // A thread leaves empty-handed only while nothing is handed over, so every socket handed
  // over has a waiting thread that takes it.
  while (sockets_.empty() && handed_.waitUntil(mutex_, deadline)) {
  }
  --waiting_;
  if (sockets_.empty()) return nullptr;
  std::unique_ptr<Socket> socket = std::move(sockets_.front());
  sockets_.pop_front();
  return socket;
}

void Kilnhost::runInterpreter(std::string pending) {
  socket->release();
  std::unique_ptr<Server> interpreter;
  try {
    // Behind TLS the descriptor's own peer is the pump: the client is the TCP peer.
    interpreter = tls_ ? std::make_unique<Server>(socket->getDescriptor(), context_,
                                                  socket->peerAddress.str(), tlsPeerPort_)
                       : std::make_unique<Server>(socket->getDescriptor(), context_);
  } catch (...) {
    // A constructor that throws leaves no object whose destructor would close the
    // descriptor: it is still ours.
    ::close(socket->getDescriptor());
    throw;
  }
  if (tls_) interpreter->setOverTls();
  interpreter->greet();
  // What the client sent along with its first line is its first commands.
  interpreter->run(pending);
}

void Kilnhost::runWebSocket(std::string pending) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    throw Exception(emptyString + "WebSocket: socketpair: error " + errno);
  }
  const int client = socket->getDescriptor();
  std::string address = socket->peerAddress.str();
  int port = tlsPeerPort_;
  if (!tls_ && !peerAddressOf(client, address, port)) port = -1;
  int on = 1;
  ::setsockopt(client, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // The bridge closes the browser's connection when it is done.
  socket->release();
  context_.log().log(2, emptyString + "WebSocket opened by " + socket->getPeerAddress());
  std::thread pump([client, end = pair[1], pending = std::move(pending), this]() mutable {
    WebSocketBridge(client, end, std::move(pending), context_.log()).run();
  });
  // The pump ends once the interpreter has closed its end, or closes that end itself when
  // the browser goes; either way it is joined before anything leaves this frame.
  std::exception_ptr failure;
  try {
    std::unique_ptr<Server> interpreter;
    try {
      interpreter = std::make_unique<Server>(pair[0], context_, address, port);
    } catch (...) {
      ::close(pair[0]);
      throw;
    }
    if (tls_) interpreter->setOverTls();
    interpreter->greet();
    interpreter->run();
  } catch (...) {
    failure = std::current_exception();
  }
  pump.join();
  if (failure) std::rethrow_exception(failure);
}

void Kilnhost::run() {
  while (socket) {
    serve();
    endConnection();
    socket = idle_.next();
  }
}

bool Kilnhost::startTls() {
  const String peer = socket->getPeerAddress();
  std::string address;
  if (!peerAddressOf(socket->getDescriptor(), address, tlsPeerPort_)) tlsPeerPort_ = -1;
  int on = 1;
  ::setsockopt(socket->getDescriptor(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  socket->release();
  tls_ = status_.tls()->accept(socket->getDescriptor(), peer, context_.log());
  if (!tls_) return false;
  // From here on the connection is its plain side, told apart as any other.
  socket = std::make_unique<Socket>(tls_->plainDescriptor());
  socket->peerAddress = peer;
  return true;
}

void Kilnhost::serve() {
  try {
    bool spoke = socket->getInputStream().waitForData(kDetectMilliseconds);
    if (spoke && TlsServer::startsHandshake(socket->getDescriptor())) {
      if (!status_.takesTls(socket->getDescriptor())) {
        // Not a request the web server could answer: said once, in words.
        context_.log().log(1, emptyString + socket->getPeerAddress() +
                                  " began a TLS handshake, but no tlsCertificate and tlsKey "
                                  "are set: closed");
        context_.log().debug("threads", "terminated");
        return;
      }
      if (!startTls()) {
        context_.log().debug("threads", "terminated");
        return;
      }
      spoke = socket->getInputStream().waitForData(kDetectMilliseconds);
    }
    SocketInputStream& input = socket->getInputStream();
    if (spoke) {
      // A peer that ends before its first byte (a port probe, a browser's pre-connect, a
      // reset) sent no request to refuse.
      input.mark(1);
      const bool silent = input.read() < 0;
      input.reset();
      if (silent) {
        context_.log().debug(
            "threads", emptyString + socket->getPeerAddress() + " closed before sending anything");
      } else {
        serveWeb();
      }
    } else {
      runInterpreter();
    }
  } catch (const Exception& e) {
    context_.log().log(1, emptyString + "Exception: " + e.message);
  } catch (const std::exception& e) {
    context_.log().log(1, emptyString + "Catched: " + e.what());
  }
  context_.log().debug("threads", "terminated");
}

void Kilnhost::serveWeb() {
  // A browser's connection waits for its next request only while the connections are
  // within the interpreters' limit, so that kept connections never crowd out clients.
  HTTPServer web(
      socket->getDescriptor(), socket->getInputStream(), socket->getPeerAddress(),
      context_.config(), context_.log(), status_,
      [this](std::string pending) { runInterpreter(std::move(pending)); },
      [this] { return live_.load() <= context_.config().maxOpenConnections(); },
      [this](std::string pending) { runWebSocket(std::move(pending)); });
  if (tls_) web.setOverTls();
  web.run();
  // A client that has said its last word needs no lingering close.
  if (web.closesAtOnce()) {
    socket->release();
    ::close(socket->getDescriptor());
  }
}
