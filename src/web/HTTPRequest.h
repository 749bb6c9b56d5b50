// One HTTP request as the web server needs it: the request line, the host the browser
// addressed, its preferred languages and whether it asks to keep the connection.
#pragma once

#include "core/String.h"
#include "web/AcceptLanguage.h"

class Log;
class SocketInputStream;

class HTTPRequest {
 public:
  /// Most words of one header value that are kept; the rest of the line is read and dropped.
  static constexpr int kMaxValueWords = 1001;

  /// Reads one request from `stream`. For a method other than GET or HEAD only the method is
  /// read. Throws "method expected", "URI expected", "protocol expected", "EOL expected" or
  /// ": expected" on a malformed request, also when the input ends before the empty line.
  /// Each header is traced to `log` (debug key "HTTPRequest").
  HTTPRequest(Log& log, SocketInputStream& stream);

  /// First word of the request line.
  String method;
  /// Second word.
  String uri;
  /// Third word.
  String protocol;
  /// First word of the "Host" value (without a port), empty when there was none.
  String host;
  /// The whole "Host" value as sent (its words joined), the port with it.
  String hostHeader;
  /// Whether an "Origin" header came, and its value (its words joined).
  bool hasOrigin = false;
  String origin;
  /// The "Upgrade" value (its words joined), whether "Connection" names "Upgrade", and the
  /// "Sec-WebSocket-Version" and "Sec-WebSocket-Key" values: the WebSocket handshake's.
  String upgrade;
  bool connectionUpgrade = false;
  String webSocketVersion;
  String webSocketKey;
  /// The parsed "Accept-Language" header.
  AcceptLanguage acceptLanguage;
  /// Whether the client asks to keep the connection for its next request: an HTTP/1.1
  /// request without "Connection: close", an HTTP/1.0 one with "Connection: keep-alive".
  /// Never for a request that announces a body ("Content-Length" other than 0 or a
  /// "Transfer-Encoding"): the body is not read, so the next request could not be found.
  bool persistent = false;
  /// Whether the client says it sends nothing more on the connection: an HTTP/1.0 request
  /// without "Connection: keep-alive" or one with "Connection: close", without a body.
  bool last = false;
};
