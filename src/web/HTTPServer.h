// The web side of a connection: one HTTP request, or the hand-over of a native client.
#pragma once

class HTTPRequest;
class PrintWriter;
class Socket;

/// Serves one connection whose peer has spoken first. Reads the request; GET and HEAD are
/// answered, the method "KILN" (any case) hands the connection to the command interpreter,
/// any other method gets 501. A malformed request gets no answer: the parser's Exception
/// leaves `run` and the connection closes.
class HTTPServer {
 public:
  /// Works on `socket` (not owned), which must outlive this object.
  explicit HTTPServer(Socket& socket) : socket(socket) {}

  /// Serves the connection. Throws the request parser's Exception on a malformed request.
  void run();

  Socket& socket;

 private:
  /// The answer to a GET or HEAD; only the header block for HEAD.
  void answer(const HTTPRequest& request, PrintWriter& writer);
};
