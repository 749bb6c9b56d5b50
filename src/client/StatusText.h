// The server's status page as text for a terminal.
#pragma once

#include <cstddef>
#include <string>

#include "client/Timeout.h"

/// The tables of an HTML page as aligned text: each table under the heading that stands
/// before it, one row a line, cells separated by two blanks, tags dropped and character
/// entities decoded, control characters made visible (the page shows other users' names).
/// Text outside tables and headings is left out.
std::string tablesAsText(const std::string& html);

/// Fetches `path` from the web server at `host`:`port` with HTTP/1.0 and returns the body of
/// a 200 answer; throws "cannot connect to HOST:PORT" or the status line of another answer.
/// The whole answer must come within `timeoutSeconds` (0: no limit), else "no answer from
/// HOST:PORT within N s", and be no longer than kMaxPage bytes, else "the server sent a
/// page longer than N bytes".
std::string fetchPage(const std::string& host, int port, const std::string& path,
                      int timeoutSeconds = kDefaultTimeout);

constexpr size_t kMaxPage = 8 * 1024 * 1024;
