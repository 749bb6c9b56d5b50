/*
 * Builds an HTTP response and writes it to a PrintWriter. The setters store finished header lines,
 * each with its own line end, and headerText() joins them behind the status line. The content is
 * either text held in memory or a file that setFile() opened and send() copies in blocks. The
 * object owns that file descriptor: it can be moved, and the destructor closes it. The ready-made
 * error responses at the end are built from the same setters.
 */
#include "web/HTTPResponse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/Exception.h"
#include "core/PrintWriter.h"
#include "core/HTMLEscape.h"
#include "core/ProductInfo.h"

HTTPResponse::HTTPResponse() = default;

HTTPResponse::~HTTPResponse() { closeFile(); }

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
HTTPResponse::HTTPResponse(HTTPResponse&& other) noexcept
    : status(other.status),
      statusText(std::move(other.statusText)),
      locationLine(std::move(other.locationLine)),
      extraLines(std::move(other.extraLines)),
      contentLengthLine(std::move(other.contentLengthLine)),
      contentTypeLine(std::move(other.contentTypeLine)),
      body(std::move(other.body)),
      bytesSent(other.bytesSent),
      keepAlive(other.keepAlive),
      fd_(std::exchange(other.fd_, -1)) {}

HTTPResponse& HTTPResponse::operator=(HTTPResponse&& other) noexcept {
  if (this != &other) {
    // The file held so far must be closed before fd_ is overwritten, or its descriptor would leak.
    // The self-assignment test keeps this from closing the very file being assigned.
    closeFile();
    status = other.status;
    statusText = std::move(other.statusText);
    locationLine = std::move(other.locationLine);
    extraLines = std::move(other.extraLines);
    contentLengthLine = std::move(other.contentLengthLine);
    contentTypeLine = std::move(other.contentTypeLine);
    body = std::move(other.body);
    bytesSent = other.bytesSent;
    keepAlive = other.keepAlive;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void HTTPResponse::closeFile() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// For a code not listed, status changes but statusText keeps its former value.
void HTTPResponse::setStatus(int code) {
  status = code;
  switch (code) {
    case 200:
      statusText = "OK";
      break;
    case 301:
      statusText = "Moved Permanently";
      break;
    case 404:
      statusText = "Not Found";
      break;
    case 501:
      statusText = "Not Implemented";
      break;
    default:
      break;
  }
}

void HTTPResponse::setLocation(const String& url) {
  locationLine = emptyString + "Location: " + url + "\r\n";
}

void HTTPResponse::setBody(String text, const char* type) {
  // The length has to be taken here, before the text is moved into body below.
  contentLengthLine = String("Content-Length: " + std::to_string(text.length()) + "\r\n");
  contentTypeLine = String(std::string("Content-Type: ") + type + "\r\n");
  body = std::move(text);
}

void HTTPResponse::setContentType(const char* type) {
  contentTypeLine = String(std::string("Content-Type: ") + type + "\r\n");
}

void HTTPResponse::addHeader(const char* name, const char* value) {
  // Lines accumulate: a second call with the same name adds another line, while the other setters
  // replace theirs.
  extraLines += name;
  extraLines += ": ";
  extraLines += value;
  extraLines += "\r\n";
}

const char* HTTPResponse::contentTypeFor(const String& path) {
  static constexpr struct {
    const char* suffix;
    const char* type;
  } kTypes[] = {
      {".html", "text/html"},        {".ico", "image/x-icon"},
      {".jar", "application/x-jar"}, {".jnlp", "application/x-java-jnlp-file"},
      {".png", "image/png"},         {".gif", "image/gif"},
      {".java", "text/plain"},       {".txt", "text/plain"},
  };
  for (const auto& t : kTypes) {
    if (path.endsWith(t.suffix)) return t.type;
  }
  // Reached for a path with no listed suffix, so "a.zip" is sent as plain bytes.
  return "application/octet-stream";
}

void HTTPResponse::setFile(const String& path) {
  // Non-blocking, so that a FIFO in the web root cannot hold the connection in open(); only a
  // regular file is sent.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  struct stat st;
  // The check uses the open descriptor, not the path, so it applies to the very file that will be
  // sent. A directory or FIFO is closed again and ends in the exception below.
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) throw Exception(emptyString + "Cannot open " + path);
  // Done only after the new file has passed its checks; when the call throws, the earlier file and
  // header lines are still in place.
  closeFile();
  fd_ = fd;
  // The size of the file that was opened, so that a rename in between cannot make the
  // announced length disagree with the bytes sent.
  long long size = static_cast<long long>(st.st_size);
  contentLengthLine = emptyString + "Content-Length: " + std::to_string(size) + "\r\n";
  contentTypeLine = emptyString + "Content-Type: " + contentTypeFor(path) + "\r\n";
}

// Reads status and statusText, so setStatus() must come first. Status 404 gives the heading "Error
// 404: Not Found".
String HTTPResponse::errorPage() const {
  String text = htmlEscape(statusText);
  return emptyString + "<html>\n" + "<head><title>" + text + "</title></head>\n" +
         "<body><h1>Error " + status + ": " + text + "</h1></body>\n" + "</html>\n";
}

std::string HTTPResponse::headerText() const {
  std::string text = "HTTP/1.0 ";
  text += std::to_string(status);
  text += ' ';
  text += statusText.view();
  text += "\r\n";
  // Header lines that were not set are empty strings and add nothing, not even a blank line, which
  // would end the header too early.
  text += locationLine.view();
  text += "Server: ";
  text += ProductInfo::serverName;
  text += '/';
  text += ProductInfo::version;
  text += "\r\n";
  text += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  text += contentLengthLine.view();
  text += contentTypeLine.view();
  text += extraLines;
  // The empty line that separates the header from the content.
  text += "\r\n";
  return text;
}

// Sends the header alone; body, file and bytesSent are left untouched.
void HTTPResponse::writeHeader(PrintWriter& writer) const {
  const std::string text = headerText();
  writer.write(text.data(), 0, static_cast<int>(text.size()));
}

void HTTPResponse::send(PrintWriter& writer) {
  // Header and body in one write: a page goes out in as few packets as it needs.
  std::string text = headerText();
  text += body.view();
  writer.write(text.data(), 0, static_cast<int>(text.size()));
  // Counts content only, not the header; the file loop below adds its blocks to it.
  bytesSent = body.length();
  if (fd_ < 0) return;
  char block[kFileBlockSize];
  for (;;) {
    // Reading advances the descriptor's offset and nothing rewinds it, so an opened file can be
    // sent once.
    ssize_t n = ::read(fd_, block, sizeof block);
    // A read interrupted by a signal has delivered nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    writer.write(block, 0, static_cast<int>(n));
    bytesSent += static_cast<int>(n);
  }
}

namespace {

HTTPResponse errorResponse(int code) {
  HTTPResponse response;
  response.setStatus(code);
  // The page is made from the status set just above, and setBody() adds the matching length and
  // type lines.
  response.setBody(response.errorPage(), "text/html");
  return response;
}

}  // namespace

HTTPResponse HTTPResponse::movedPermanently(const String& url) {
  HTTPResponse response = errorResponse(301);
  // The Location line is kept apart from the body, so adding it leaves the page and its length
  // valid.
  response.setLocation(url);
  return response;
}

HTTPResponse HTTPResponse::notFound() { return errorResponse(404); }

HTTPResponse HTTPResponse::notImplemented() { return errorResponse(501); }
