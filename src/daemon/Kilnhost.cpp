#include "daemon/Kilnhost.h"

#include <unistd.h>

#include <exception>

#include "core/Exception.h"
#include "core/Log.h"
#include "daemon/Memory.h"
#include "server/DVDplusRW.h"
#include "server/ServerContext.h"
#include "web/HTTPServer.h"

Kilnhost::Kilnhost(std::unique_ptr<Socket> socket, ServerContext& context, Status& status,
                   std::atomic<int32_t>& live)
    : socket(std::move(socket)), context_(context), status_(status), live_(live) {}

Kilnhost::~Kilnhost() {
  socket.reset();
  // The last one gone: what the connection threads freed goes back to the system.
  if (--live_ == 0) returnFreeMemory();
}

void Kilnhost::runInterpreter(std::string pending) {
  socket->release();
  std::unique_ptr<DVDplusRW> interpreter;
  try {
    interpreter = std::make_unique<DVDplusRW>(socket->getDescriptor(), context_);
  } catch (...) {
    // A constructor that throws leaves no object whose destructor would close the
    // descriptor: it is still ours.
    ::close(socket->getDescriptor());
    throw;
  }
  // What the client sent along with its first line is its first commands.
  interpreter->run(pending);
}

void Kilnhost::run() {
  try {
    if (socket->getInputStream().waitForData(kDetectMilliseconds)) {
      HTTPServer(socket->getDescriptor(), socket->getInputStream(), socket->getPeerAddress(),
                 context_.config(), context_.log(), status_,
                 [this](std::string pending) { runInterpreter(std::move(pending)); })
          .run();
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
