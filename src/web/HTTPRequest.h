// One HTTP/1.0 request as the web server needs it: the request line, the host the browser
// addressed and its preferred languages.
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
  /// The parsed "Accept-Language" header.
  AcceptLanguage acceptLanguage;
};
