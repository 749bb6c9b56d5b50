// The server's status page as text for a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "client/Timeout.h"

/// A table of text for a terminal.
struct TextTable {
  /// The line above the table (none when empty).
  std::string heading;
  /// The names of the columns, shown above the rows when there are rows.
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  /// Whether empty cells at the end of a row still get their blanks.
  bool keepEmptyEnds = false;
};

/// `table` as aligned text: the heading, then one row a line indented by two blanks, cells
/// separated by at least two blanks, "  (none)" when there are no rows; an empty line after
/// it. The cells are shown as they are: make them visible first.
std::string tableText(const TextTable& table);

/// The tables of an HTML page as aligned text: each table under the heading that stands
/// before it, one row a line, cells separated by two blanks, tags dropped and character
/// entities decoded, control characters made visible (the page shows other users' names).
/// Text outside tables and headings is left out.
std::string tablesAsText(const std::string& html);

constexpr size_t kMaxPage = 8 * 1024 * 1024;

/// Fetches `path` from the web server at `host`:`port` with HTTP/1.0 and returns the body of
/// a 200 answer; throws "cannot connect to HOST:PORT" or the status line of another answer.
/// The whole answer must come within `timeoutSeconds` (0: no limit), else "no answer from
/// HOST:PORT within N s", and be no longer than kMaxPage bytes, else "the server sent a
/// page longer than N bytes" (N: `maxBytes`).
std::string fetchPage(const std::string& host, int port, const std::string& path,
                      int timeoutSeconds = kDefaultTimeout, size_t maxBytes = kMaxPage);

/// What a web server answered.
struct HttpAnswer {
  /// The status code; 0 when the answer was no HTTP answer with a whole head.
  int status = 0;
  /// The first line, made visible.
  std::string statusLine;
  /// The page of a 200 answer.
  std::string body;
};

/// Like fetchPage, but an answer other than 200 is returned, not thrown.
HttpAnswer fetchAnswer(const std::string& host, int port, const std::string& path,
                       int timeoutSeconds = kDefaultTimeout, size_t maxBytes = kMaxPage);
