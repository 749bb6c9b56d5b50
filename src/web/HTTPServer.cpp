#include "web/HTTPServer.h"

#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "config/Config.h"
#include "config/File.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/PrintWriter.h"
#include "core/SocketInputStream.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/Metrics.h"
#include "web/Status.h"
#include "web/WebSocket.h"

namespace {

// "//" collapsed and "." components dropped: "/./x//y/." is "/x/y".
std::string normalized(const String& uri) {
  std::string out;
  const std::string& in = uri.str();
  size_t at = 0;
  while (at < in.size()) {
    size_t end = in.find('/', at);
    if (end == std::string::npos) end = in.size();
    std::string_view part(in.data() + at, end - at);
    if (!part.empty() && part != ".") {
      out += '/';
      out.append(part);
    }
    at = end + 1;
  }
  if (out.empty() || in.back() == '/') out += '/';
  return out;
}

// Whether one of the '/'-separated components of `uri` is "..": a step up out of the web
// root. Two dots inside a name ("a..b.html") are no such step.
bool climbs(const std::string& uri) {
  size_t at = 0;
  for (;;) {
    size_t end = uri.find('/', at);
    if (end == std::string::npos) end = uri.size();
    if (std::string_view(uri.data() + at, end - at) == "..") return true;
    if (end == uri.size()) return false;
    at = end + 1;
  }
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The browser client's files: below kClientDirectory, each with this policy and the type of
// its name.
constexpr const char* kClientDirectory = "/Pyrecraft/";
constexpr const char* kClientLanguage = "/Pyrecraft/language.json";
constexpr const char* kClientPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

const char* clientContentType(const String& path) {
  static constexpr struct {
    const char* suffix;
    const char* type;
  } kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".json", "application/json"},
      {".properties", "text/plain; charset=utf-8"},
  };
  for (const auto& t : kTypes) {
    if (path.endsWith(t.suffix)) return t.type;
  }
  return "application/octet-stream";
}

// The WebSocket's path, with or without a query.
bool isWebSocketRequest(const String& uri) {
  const std::string_view path = uri.view().substr(0, uri.view().find('?'));
  return path == HTTPServer::kWebSocketPath;
}

// The part of a path after its last '/'.
std::string nameOf(const String& path) {
  const std::string& p = path.str();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The real location of `path`, empty when it cannot be resolved.
std::string realPath(const String& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

// Where the virtual drive keeps its state (disc images, settings, manifests), found as its
// programs find it: $KilnhostVdrive, else vdrive/ beside the configuration file that
// $KilnhostConfig names, else the system's place.
String virtualDriveDirectory() {
  const char* explicitDir = std::getenv("KilnhostVdrive");
  if (explicitDir != nullptr && *explicitDir != '\0') return String(explicitDir);
  const char* config = std::getenv("KilnhostConfig");
  if (config != nullptr && *config != '\0') {
    std::string path = config;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return String("vdrive");
    return String(path.substr(0, slash) + "/vdrive");
  }
  return String("/var/lib/Kilnhost/vdrive");
}

}  // namespace

std::vector<std::string> DaemonDirectories::of(const Config& config) {
  std::vector<String> now = {config.spoolDir(), String(config.logDir()), config.homeDir(),
                             config.exportDir(), virtualDriveDirectory()};
  MutexLock lock(mutex_);
  if (now != configured_ || !complete_) {
    resolved_.clear();
    complete_ = true;
    for (const String& dir : now) {
      std::string real = realPath(dir);
      if (real.empty()) {
        complete_ = false;
      } else {
        resolved_.push_back(real == "/" ? real : real + "/");
      }
    }
    configured_ = std::move(now);
  }
  return resolved_;
}

bool HTTPServer::isDaemonFile(const Status& status, const String& path) {
  std::string file = realPath(path);
  if (file.empty()) return false;
  for (const std::string& dir : status.daemonDirectories().of(status.config())) {
    if (file + "/" == dir || startsWith(file, dir)) return true;
  }
  return false;
}

HTTPServer::HTTPServer(int fd, SocketInputStream& input, const String& peerAddress,
                       const Config& config, Log& log, Status& status,
                       NativeClientHandler nativeClient, KeepAlivePolicy mayKeepAlive,
                       WebSocketHandler webSocket)
    : fd_(fd),
      input_(input),
      peerAddress_(peerAddress),
      config_(config),
      log_(log),
      status_(status),
      nativeClient_(std::move(nativeClient)),
      mayKeepAlive_(std::move(mayKeepAlive)),
      webSocket_(std::move(webSocket)) {}

bool HTTPServer::nextRequestComes() {
  // The first byte within the keep-alive wait; a client that leaves after its last answer
  // (or sends nothing in time) ends the connection, which is no error.
  input_.setDeadline(std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(status_.keepAliveMilliseconds()));
  input_.mark(1);
  const int c = input_.read();
  input_.reset();
  return c >= 0;
}

void HTTPServer::run() {
  log_.detail("HTTPServer::run() start %d", fd_);
  PrintWriter writer(log_, fd_);
  bool kept = false;
  for (bool first = true;; first = false) {
    if (!first && !nextRequestComes()) break;
    // One deadline for the whole request, so that a peer trickling a byte now and then cannot
    // hold the connection's thread for longer than a silent one.
    const int deadlineMs = status_.requestMilliseconds();
    input_.setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs));
    std::unique_ptr<HTTPRequest> request;
    try {
      request = std::make_unique<HTTPRequest>(log_, input_);
    } catch (const Exception&) {
      if (input_.timedOut()) {
        throw Exception("request not complete within %d seconds", (deadlineMs + 999) / 1000);
      }
      throw;
    }

    const String& method = request->method;
    if (method.equalsIgnoreCase("KILN")) {
      handOver(writer);
      return;
    }
    if (webSocket_ && isWebSocketRequest(request->uri) &&
        (method.equalsIgnoreCase("GET") || method.equalsIgnoreCase("HEAD"))) {
      upgrade(*request, writer);
      return;
    }
    if (!method.equalsIgnoreCase("GET") && !method.equalsIgnoreCase("HEAD")) {
      HTTPResponse response = HTTPResponse::notImplemented();
      response.send(writer);
      break;
    }
    keepAlive_ = request->persistent && mayKeepAlive_ && mayKeepAlive_();
    if (keepAlive_ && !kept) {
      // An answer with a file goes out in several writes; on a kept connection its last
      // piece must not wait for the client's acknowledgement of the one before (which the
      // client delays, waiting for the rest). Not a TCP socket: no matter.
      kept = true;
      const int noDelay = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    }
    serveRequest(*request, writer);
    if (!keepAlive_) {
      int unread = 0;
      closesAtOnce_ = request->last && input_.available() == 0 &&
                      ::ioctl(fd_, FIONREAD, &unread) == 0 && unread == 0;
      break;
    }
  }
  log_.detail("HTTPServer::run() end");
  writer.close();
}

void HTTPServer::serveRequest(HTTPRequest& request, PrintWriter& writer) {
  const String& method = request.method;
  log_.log(4, emptyString + peerAddress_ + " <" + method + "> <" + request.uri + "> <" +
                    request.protocol + ">");
  const String& webRoot = config_.configDir();
  if (request.uri.equals("/Pyrecraft/4netscape.html") &&
      !File(emptyString + webRoot + "/" + "/Pyrecraft/4netscape/swing.jar").exists()) {
    request.uri = "/Pyrecraft/4netscape/swing.html";
  }
  if (request.uri.equals("/") || request.uri.equals("/index.html")) {
    request.uri = "/status.html";
  }
  bool answered = false;
  if (!isRefused(config_, request.uri)) {
    try {
      servePage(request, writer);
      answered = true;
    } catch (const Exception& e) {
      log_.detail("HTTPServer::run() %s", e.message.c_str());
    }
  }
  if (!answered) {
    HTTPResponse response = HTTPResponse::notFound();
    response.keepAlive = keepAlive_;
    if (method.equalsIgnoreCase("HEAD")) {
      response.writeHeader(writer);
    } else {
      response.send(writer);
    }
  }
  log_.detail("HTTPServer::run() OK");
}

void HTTPServer::handOver(PrintWriter& writer) {
  // The writer's duplicate must not keep the connection open after the interpreter has
  // closed it.
  writer.close();
  // The rest of the "KILN" line belongs to it; what follows is the client's first commands.
  for (int c = input_.read(); c >= 0 && c != '\n'; c = input_.read()) {
  }
  nativeClient_(input_.takeBuffered());
  log_.detail("HTTPServer::run() end");
}

void HTTPServer::upgrade(const HTTPRequest& request, PrintWriter& writer) {
  log_.log(4, emptyString + peerAddress_ + " <" + request.method + "> <" + request.uri + "> <" +
                  request.protocol + ">");
  if (config_.requireTLS() && !overTls_) {
    // The browser client sends passwords: only over TLS.
    HTTPResponse refused;
    refused.setStatus(403);
    refused.statusText = "Forbidden";
    refused.setBody(emptyString + kRequiresTls + "\n", "text/plain; charset=utf-8");
    refused.send(writer);
    logAccess(request, request.uri, 403, refused.bytesSent);
    log_.log(1, emptyString + "WebSocket of " + peerAddress_ + " refused: not over TLS");
    return;
  }
  const WebSocket::HandshakeAnswer answer = WebSocket::answerHandshake(request, overTls_);
  writer.write(answer.text.data(), 0, static_cast<int>(answer.text.size()));
  logAccess(request, request.uri, answer.status, 0);
  if (answer.status != 101) {
    writer.close();
    return;
  }
  // As for a native client: the writer's duplicate must not outlive the hand-over.
  writer.close();
  webSocket_(input_.takeBuffered());
  log_.detail("HTTPServer::run() end");
}

bool HTTPServer::isRefused(const Config& config, const String& uri) {
  if (!uri.startsWith("/") || climbs(uri.str())) return true;
  const std::string path = normalized(uri);
  for (const char* prefix : {"/accounts", "/export", "/messages"}) {
    if (startsWith(path, prefix)) return true;
  }
  // The generated configuration page is the one file served under such a name.
  if (path == "/config.html") return false;
  if (startsWith(path, "/config")) return true;
  // Hidden files: editors' and tools' temporaries beside the templates.
  if (path.find("/.") != std::string::npos) return true;
  // The files the daemon writes into the web root, with anything named after them (the
  // temporary copies it renames into place, their backups).
  for (const String& file : {config.configFile(), config.accountsFile(), config.greetingFile(),
                             config.waitForCDFile()}) {
    std::string name = nameOf(file);
    if (!name.empty() && startsWith(path, "/" + name)) return true;
  }
  return false;
}

void HTTPServer::servePage(HTTPRequest& request, PrintWriter& writer) {
  int interval = 0;
  String uri = request.uri;
  static constexpr std::string_view kIntervalPrefix = "/status.html?interval=";
  if (uri.startsWith(kIntervalPrefix.data())) {
    // Digits only, and no more than a day: the number goes back into the page.
    for (size_t i = kIntervalPrefix.size(); i < uri.str().size(); ++i) {
      char c = uri.str()[i];
      if (c < '0' || c > '9') break;
      interval = interval * 10 + (c - '0');
      if (interval > 86400) {
        interval = 86400;
        break;
      }
    }
    uri = "/status.html";
  }

  const String& webRoot = config_.configDir();
  String path = emptyString + webRoot + "/" + uri;
  while (path.length() > 1 && path.endsWith("/")) path = path.substring(0, path.length() - 1);
  // A status page found current a moment ago was built from this path, checked then.
  std::shared_ptr<const std::string> recent;
  if (uri.equals("/status.html")) recent = recentStatusPage(status_, request, uri, path, interval);
  if (!recent) {
    if (File(path).isDirectory()) path = path + "/index.html";
    if (isDaemonFile(status_, path)) throw Exception(emptyString + "Cannot open " + path);
  }

  HTTPResponse response;
  response.keepAlive = keepAlive_;
  if (recent) {
    response.setBody(String(*recent), "text/html");
  } else if (Metrics::respond(status_, uri, response)) {
    // The status for machines: from the live snapshots, no file behind it.
  } else if (uri.startsWith(kClientDirectory) && !path.endsWith(".jnlp")) {
    // The browser client's files, as they are: no templates, and a policy that lets the page
    // run its own files and nothing else.
    if (uri.equals(kClientLanguage)) {
      String language = request.acceptLanguage.getLanguage(webRoot);
      if (language.empty()) language = "en";
      response.setBody(emptyString + "{\"language\":\"" + language + "\"}", "application/json");
      response.addHeader("Cache-Control", "no-store");
    } else {
      response.setFile(path);
      response.setContentType(clientContentType(path));
    }
    response.addHeader("Content-Security-Policy", kClientPolicy);
  } else if (path.endsWith(".html") || path.endsWith(".jnlp")) {
    std::shared_ptr<const std::string> page =
        buildSharedPage(status_, webRoot, request, uri, path, interval);
    response.setBody(String(*page),
                     path.endsWith(".html") ? "text/html" : "application/x-java-jnlp-file");
  } else {
    response.setFile(path);
  }
  const bool head = request.method.equalsIgnoreCase("HEAD");
  if (head) {
    response.writeHeader(writer);
  } else {
    response.send(writer);
  }
  logAccess(request, uri, response.status, head ? 0 : response.bytesSent);
}

void HTTPServer::logAccess(const HTTPRequest& request, const String& uri, int status,
                           int bytes) {
  time_t now = std::time(nullptr);
  tm t;
  localtime_r(&now, &t);
  log_.log(1, emptyString + peerAddress_ + " - - [" + formatNumber(t.tm_year + 1900, 4) + "-" +
                  formatNumber(t.tm_mon + 1, 2) + "-" + formatNumber(t.tm_mday, 2) + " " +
                  formatNumber(t.tm_hour, 2) + ":" + formatNumber(t.tm_min, 2) + ":" +
                  formatNumber(t.tm_sec, 2) + "] \"" + request.method + " " + uri + " " +
                  request.protocol + "\" " + status + " " + bytes);
}
