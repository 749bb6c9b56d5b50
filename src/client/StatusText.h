// The server's status page as text for a terminal.
#pragma once

#include <string>

/// The tables of an HTML page as aligned text: each table under the heading that stands
/// before it, one row a line, cells separated by two blanks, tags dropped and character
/// entities decoded. Text outside tables and headings is left out.
std::string tablesAsText(const std::string& html);

/// Fetches `path` from the web server at `host`:`port` with HTTP/1.0 and returns the body of
/// a 200 answer; throws "cannot connect to HOST:PORT" or the status line of another answer.
std::string fetchPage(const std::string& host, int port, const std::string& path);
