#include "daemon/Kilnhost.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "daemon/Memory.h"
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
  const String peer = socket->getPeerAddress();
  socket->release();
  std::unique_ptr<Server> interpreter;
  try {
    interpreter = std::make_unique<Server>(socket->getDescriptor(), context_, peer);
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

void Kilnhost::run() {
  while (socket) {
    serve();
    endConnection();
    socket = idle_.next();
  }
}

bool Kilnhost::startTls() {
  const String peer = socket->getPeerAddress();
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
    if (spoke && status_.takesTls(socket->getDescriptor())) {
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
      [this] { return live_.load() <= context_.config().maxOpenConnections(); });
  web.run();
  // A client that has said its last word needs no lingering close.
  if (web.closesAtOnce()) {
    socket->release();
    ::close(socket->getDescriptor());
  }
}
