// The web side of a connection: HTTP requests answered from the web root (the directory of
// the configuration file), or the hand-over of a native client.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Mutex.h"
#include "core/String.h"

class AcceptLanguage;
class HTTPRequest;
class PrintWriter;
class Config;
class Log;
class PageCache;
class SocketInputStream;
class Status;
struct CachedFile;

/// The real locations of the directories the daemon and the virtual drive write to (the
/// spool, log, home and export directories, the drive's state), kept between pages by the
/// status object and resolved again when their configured paths change or one of them could
/// not be resolved before (it may be made later, as the drive's state is by its first
/// program).
class DaemonDirectories {
 public:
  /// The real locations for `config`, each ending in '/'; those that do not resolve are left
  /// out.
  std::vector<std::string> of(const Config& config) EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::vector<String> configured_ GUARDED_BY(mutex_);
  std::vector<std::string> resolved_ GUARDED_BY(mutex_);
  bool complete_ GUARDED_BY(mutex_) = false;
};

/// Serves one connection whose peer has spoken first. Reads the request; GET and HEAD are
/// answered from the web root, the method "KILN" (any case) hands the connection to the
/// command interpreter through the connection layer's handler, any other method gets 501.
/// A malformed request, or one not complete within the request deadline, gets no answer:
/// the Exception leaves `run` and the connection closes. A GET or HEAD whose client asks to
/// keep the connection (`HTTPRequest::persistent`) keeps it while the connection layer
/// allows it: the answer says "Connection: keep-alive" and the next request is read from
/// the same connection; a client that sends none within kKeepAliveSeconds, or closes, ends
/// the connection without a record.
///
/// The page building is split by concern: HTTPServer.cpp the request and its checks,
/// Templates.cpp the template steps, Localization.cpp the language variants and catalogues.
class HTTPServer {
 public:
  /// A browser's whole request must have arrived within this many seconds of its first byte.
  static constexpr int kRequestSeconds = 10;
  /// Test hook: the request deadline in milliseconds instead of kRequestSeconds (read by the
  /// daemon's main into its `Status`, as the next one).
  static constexpr const char* kRequestDeadlineVariable = "KilnhostRequestMilliseconds";
  /// A kept connection waits this many seconds for the client's next request.
  static constexpr int kKeepAliveSeconds = 5;
  /// Test hook: that wait in milliseconds instead of kKeepAliveSeconds.
  static constexpr const char* kKeepAliveVariable = "KilnhostKeepAliveMilliseconds";
  /// Most "<i18n>" texts translated in one page.
  static constexpr int kMaxTranslations = 1000;

  /// Runs the command interpreter on the connection until the client leaves. `pending` holds
  /// what the client sent after its "KILN" line and the web server had already read.
  using NativeClientHandler = std::function<void(std::string pending)>;
  /// Serves the browser client's WebSocket on the connection, whose handshake was answered
  /// with 101, until either side ends it. `pending` holds what the client sent after its
  /// handshake and the web server had already read.
  using WebSocketHandler = std::function<void(std::string pending)>;
  /// Asked before each answer to a client that would keep the connection: whether the
  /// connection may wait for another request now (the connection layer's limits).
  using KeepAlivePolicy = std::function<bool()>;

  /// Works on the connection `fd` with its buffered `input` (neither owned; both must
  /// outlive this object); `peerAddress` is what the logs show of the peer. The pages show
  /// `status`, the daemon's status object; the web root and the refused files follow
  /// `config`; the requests and the access lines are logged to `log`. Without
  /// `mayKeepAlive` every connection closes after its first answer. Without `webSocket` the
  /// path kWebSocketPath is a page like any other.
  HTTPServer(int fd, SocketInputStream& input, const String& peerAddress, const Config& config,
             Log& log, Status& status, NativeClientHandler nativeClient,
             KeepAlivePolicy mayKeepAlive = nullptr, WebSocketHandler webSocket = nullptr);

  /// The path of the browser client's WebSocket (a query after it is allowed).
  static constexpr const char* kWebSocketPath = "/ws";

  /// Serves the connection. Throws the request parser's Exception on a malformed request,
  /// "request not complete within N seconds" on a late one.
  void run();
  /// The connection came in over TLS; before `run`. Without it, and with `requireTLS`, the
  /// WebSocket is refused with 403 and kRequiresTls.
  void setOverTls() { overTls_ = true; }
  /// The refusal of the WebSocket on a plain connection while `requireTLS` is set.
  static constexpr const char* kRequiresTls =
      "this server takes passwords only over TLS: connect with TLS";
  /// After `run`: whether the connection may close without waiting for the client to close
  /// its side: its last request said it was the last, and nothing more of it has come.
  bool closesAtOnce() const { return closesAtOnce_; }

  /// Builds and sends the answer for a GET or HEAD that passed the path checks; writes the
  /// access log line. Throws when the file is missing or the page cannot be built.
  void servePage(HTTPRequest& request, PrintWriter& writer);

  /// Whether `uri` (already rewritten for "/") must be answered with 404: it has a ".."
  /// component, does not begin with "/", names (after "//" and "/./" are collapsed) the accounts
  /// file, the export directory, the catalogues or the configuration file, a hidden file, or any
  /// other file that the daemon itself writes below the web root.
  static bool isRefused(const Config& config, const String& uri);

  // Template pages (Templates.cpp).

  /// The page at `path` (a template below `webRoot`, which ends with "/") for `request`,
  /// with every marker filled in; `uri` is the rewritten request path, `interval` the
  /// refresh interval of the status page (0: none); live content comes from `status`.
  /// Throws "Cannot open <path>".
  static String buildPage(Status& status, const String& webRoot, HTTPRequest& request,
                          const String& uri, const String& path, int interval);
  /// The same page, shared: the files come from the status object's page cache
  /// (`Status::pageCache`), and a page whose inputs (files, live content, request, the
  /// second of the clock) are those of the page built last for the same kind of request
  /// is that page again, byte for byte, without being built. A status page found current
  /// less than PageCache::kUnchecked (1 ms) ago is handed out without its inputs gathered.
  static std::shared_ptr<const std::string> buildSharedPage(Status& status,
                                                            const String& webRoot,
                                                            HTTPRequest& request,
                                                            const String& uri,
                                                            const String& path, int interval);
  /// The status page that `buildSharedPage` would hand out unchecked for these arguments
  /// (counted as served), or nullptr.
  static std::shared_ptr<const std::string> recentStatusPage(Status& status, HTTPRequest& request,
                                                             const String& uri, const String& path,
                                                             int interval);
  // Languages and catalogues (Localization.cpp).

  /// The best language variant of `path` (name_ll_CC.ext, name_ll.ext for the request's
  /// languages in rank order; the plain file for "en"), read whole. Throws "Cannot open
  /// <path>" when neither a variant nor the file itself can be read.
  static String readLocalizedFile(const AcceptLanguage& languages, const String& path);
  /// The same file through `cache`, or nullptr when neither a variant nor the file itself
  /// can be read. With `status`, a candidate that lies in one of the daemon's directories
  /// (`isDaemonFile`) is passed over as if it were not there.
  static std::shared_ptr<const CachedFile> localizedFile(PageCache& cache,
                                                         const AcceptLanguage& languages,
                                                         const String& path,
                                                         const Status* status = nullptr);
  /// Whether the file at `path` lies, links resolved, in one of the directories that the
  /// daemon and the virtual drive write to (the spool, log, home and export directories, the
  /// drive's state) of the configuration of `status`: they may sit below the web root, and
  /// their files are not pages. False for a path that does not resolve.
  static bool isDaemonFile(const Status& status, const String& path);
  /// Replaces every "<i18n>key</i18n>" in `page` (at most kMaxTranslations) by the key's text
  /// from the first catalogue below `webRoot` that has it ("messages_ll_CC", "messages_ll"
  /// in rank order, then "messages"); a key found nowhere stays without its tags. The plain
  /// "messages" is the English catalogue: it takes the rank of an English entry that has no
  /// catalogue of its own.
  static void translate(const String& webRoot, const AcceptLanguage& languages, String& page);
  /// The same with the catalogues read already, in the order of `loadCatalogues`.
  static void translate(const std::vector<std::string>& catalogues, String& page);
  /// The same with the catalogues read and indexed through a page cache.
  static void translate(const std::vector<std::shared_ptr<const CachedFile>>& catalogues,
                        String& page);
  /// The texts of the catalogues below `webRoot` that `translate` consults, in its order.
  static std::vector<std::string> loadCatalogues(const String& webRoot,
                                                 const AcceptLanguage& languages);
  /// The same catalogues through `cache`, indexed.
  static std::vector<std::shared_ptr<const CachedFile>> catalogueFiles(
      PageCache& cache, const String& webRoot, const AcceptLanguage& languages);
  /// The text of `key` in the catalogue `text`: the value of the first line that begins
  /// with the key, blanks and '='. A backslash before a line feed continues the value on the
  /// next line, before any other character stands for that character. False when no line
  /// matches.
  static bool lookUp(std::string_view text, std::string_view key, std::string& value);

 private:
  /// Writes the access log line for the answered request.
  void logAccess(const HTTPRequest& request, const String& uri, int status, int bytes);
  /// Answers one GET or HEAD (the page, or 404).
  void serveRequest(HTTPRequest& request, PrintWriter& writer);
  /// Reads the rest of the "KILN" line and hands the connection over.
  void handOver(PrintWriter& writer);
  /// Answers the WebSocket handshake `request`; once it is accepted, hands the connection to
  /// the WebSocket handler.
  void upgrade(const HTTPRequest& request, PrintWriter& writer);
  /// After a kept answer: whether the client begins another request within the keep-alive
  /// wait (false when it sends nothing, closes, or the connection fails).
  bool nextRequestComes();

  int fd_;
  SocketInputStream& input_;
  String peerAddress_;
  const Config& config_;
  Log& log_;
  Status& status_;
  NativeClientHandler nativeClient_;
  KeepAlivePolicy mayKeepAlive_;
  WebSocketHandler webSocket_;
  bool overTls_ = false;
  /// The answer being built keeps the connection.
  bool keepAlive_ = false;
  bool closesAtOnce_ = false;
};
