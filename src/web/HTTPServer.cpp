#include "web/HTTPServer.h"

#include "core/Log.h"
#include "core/PrintWriter.h"
#include "server/Kilnhost.h"
#include "server/Socket.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"

void HTTPServer::run() {
  theLog.detail("HTTPServer::run() start %d", socket.getDescriptor());
  PrintWriter writer(socket.getDescriptor());
  HTTPRequest request(socket.getInputStream());

  if (request.method.equalsIgnoreCase("GET") || request.method.equalsIgnoreCase("HEAD")) {
    theLog.log(4, emptyString + socket.getPeerAddress() + " <" + request.method + "> <" +
                      request.uri + "> <" + request.protocol + ">");
    answer(request, writer);
    theLog.detail("HTTPServer::run() OK");
  } else if (request.method.equalsIgnoreCase("KILN")) {
    // The writer's duplicate must not keep the connection open after the interpreter has
    // closed it.
    writer.close();
    Kilnhost::runInterpreter(socket);
  } else {
    HTTPResponse response = HTTPResponse::notImplemented();
    response.send(writer);
  }
  theLog.detail("HTTPServer::run() end");
  writer.close();
}

void HTTPServer::answer(const HTTPRequest& request, PrintWriter& writer) {
  // No pages are served yet: every request is answered as not found.
  HTTPResponse response = HTTPResponse::notFound();
  if (request.method.equalsIgnoreCase("HEAD")) {
    response.writeHeader(writer);
  } else {
    response.send(writer);
  }
}
