// One HTTP/1.0 response: status line, header block, a body from memory and optionally the
// bytes of a file after it. The connection closes after it unless it is kept alive.
#pragma once

#include <string>

#include "core/String.h"

class PrintWriter;

class HTTPResponse {
 public:
  /// Size of the blocks in which a file is copied to the connection.
  static constexpr int kFileBlockSize = 4096;

  /// Status 200 "OK", content type "application/octet-stream", no body, no file.
  HTTPResponse();
  ~HTTPResponse();
  HTTPResponse(HTTPResponse&& other) noexcept;
  HTTPResponse& operator=(HTTPResponse&& other) noexcept;
  HTTPResponse(const HTTPResponse&) = delete;
  HTTPResponse& operator=(const HTTPResponse&) = delete;

  /// Sets the status code; 200, 301, 404 and 501 also set their reason phrase, any other code
  /// keeps the current one.
  void setStatus(int code);
  /// Adds the "Location: " header line.
  void setLocation(const String& url);
  /// The body is `text` with its length and the content type `type`.
  void setBody(String text, const char* type);
  /// Sends the file at `path` after the body; its size gives the Content-Length and its name
  /// the content type. Throws "Cannot open <path>" when it cannot be opened for reading; a
  /// file set earlier is then kept.
  void setFile(const String& path);
  /// Replaces the content type.
  void setContentType(const char* type);
  /// Adds the header line "<name>: <value>".
  void addHeader(const char* name, const char* value);
  /// Descriptor of the file set, or -1.
  int fileDescriptor() const { return fd_; }

  /// The standard error page for the current status and reason phrase.
  String errorPage() const;
  /// Writes the status line and the header block.
  void writeHeader(PrintWriter& writer) const;
  /// Writes the header block, the body and the file's bytes; `bytesSent` counts body and file.
  void send(PrintWriter& writer);

  /// 301 with a Location of `url` and the error page as "text/html" body.
  static HTTPResponse movedPermanently(const String& url);
  /// 404 with the error page as "text/html" body.
  static HTTPResponse notFound();
  /// 501 with the error page as "text/html" body.
  static HTTPResponse notImplemented();

  /// Content type of a file by the end of its name (exact, case-sensitive).
  static const char* contentTypeFor(const String& path);

  int status = 200;
  String statusText = "OK";
  /// Complete header line with its "\r\n", or empty.
  String locationLine;
  /// The lines of `addHeader`, each with its "\r\n".
  std::string extraLines;
  /// Complete header line with its "\r\n", or empty.
  String contentLengthLine;
  /// Complete header line with its "\r\n".
  String contentTypeLine = "Content-Type: application/octet-stream\r\n";
  String body;
  /// Body and file bytes written by the last `send`.
  int bytesSent = 0;
  /// The header says "Connection: keep-alive" instead of "Connection: close": the server
  /// waits for the client's next request on the connection.
  bool keepAlive = false;

 private:
  /// The status line and the header block.
  std::string headerText() const;
  void closeFile();
  int fd_ = -1;
};
