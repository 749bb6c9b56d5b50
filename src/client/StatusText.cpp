/*
 * Fetches a page over HTTP/1.0 under one deadline and turns the tables of its HTML into aligned
 * text. On the text side, tablesAsText cuts tables, headings and cells out of the page with
 * findTag, cleans them with plainText and visible, and hands the rows to tableText for the layout.
 * On the network side, fetchPage is fetchAnswer with any status but 200 turned into an exception.
 * The functions share no state, and the two sides meet only in the string that holds the page.
 */
#include "client/StatusText.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "client/Channel.h"
#include "client/NativeClient.h"
#include "client/Visible.h"
#include "core/Exception.h"

namespace {

// Position of the next tag named `name` (case-insensitive) at or after `from`.
size_t findTag(const std::string& html, const char* name, size_t from) {
  const size_t length = std::strlen(name);
  for (size_t i = html.find('<', from); i != std::string::npos; i = html.find('<', i + 1)) {
    // c_str() ends in a NUL, so a '<' near the end of the page fails the comparison instead of
    // reading past the text.
    if (::strncasecmp(html.c_str() + i + 1, name, length) == 0) {
      const char next = html[i + 1 + length];
      // The name must end here, or "th" would also match "<thead>".
      if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '/') return i;
    }
  }
  return std::string::npos;
}

// Works in a single pass over the input, so decoded text is not decoded again: "&amp;lt;" becomes
// "&lt;", not "<". An entity that is not in the list stays as it was written.
std::string decodeEntities(const std::string& text) {
  static const std::pair<const char*, const char*> kNamed[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"},
      {"&nbsp;", " "}, {"&auml;", "\xC3\xA4"}, {"&ouml;", "\xC3\xB6"}, {"&uuml;", "\xC3\xBC"},
      {"&Auml;", "\xC3\x84"}, {"&Ouml;", "\xC3\x96"}, {"&Uuml;", "\xC3\x9C"},
      {"&szlig;", "\xC3\x9F"}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, value] : kNamed) {
        if (text.compare(i, std::strlen(entity), entity) == 0) {
          out += value;
          i += std::strlen(entity);
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// The text of an HTML fragment: tags dropped, white space folded, entities decoded.
std::string plainText(const std::string& html) {
  std::string text;
  bool inTag = false;
  bool blank = false;
  for (char c : html) {
    if (inTag) {
      if (c == '>') inTag = false;
      continue;
    }
    if (c == '<') {
      inTag = true;
      // A tag separates words like white space does: "a<br>b" becomes "a b".
      blank = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    // The blank is written only once another character follows, which folds runs into one and
    // leaves none at either end.
    if (blank && !text.empty()) text += ' ';
    blank = false;
    text += c;
  }
  // Decoding comes last, so that a "&lt;" in the text is not taken for the start of a tag, and a
  // "&nbsp;" is not folded away.
  return decodeEntities(text);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two bytes of "ä" count
// as one column.
size_t displayWidth(const std::string& s) {
  size_t width = 0;
  for (unsigned char c : s) width += (c & 0xC0) != 0x80;
  return width;
}

}  // namespace

std::string tableText(const TextTable& table) {
  std::string out;
  if (!table.heading.empty()) out += table.heading + "\n";
  std::vector<const std::vector<std::string>*> lines;
  // Without rows the header is not shown, and so it must not widen the columns either.
  if (!table.rows.empty() && !table.header.empty()) lines.push_back(&table.header);
  for (const auto& row : table.rows) lines.push_back(&row);
  std::vector<size_t> widths;
  for (const auto* row : lines) {
    // Rows may differ in length; the longest one sets the number of columns.
    if (widths.size() < row->size()) widths.resize(row->size(), 0);
    for (size_t i = 0; i < row->size(); ++i) {
      widths[i] = std::max(widths[i], displayWidth((*row)[i]));
    }
  }
  for (const auto* row : lines) {
    std::string line = " ";
    size_t cells = row->size();
    while (!table.keepEmptyEnds && cells > 0 && (*row)[cells - 1].empty()) --cells;
    for (size_t i = 0; i < cells; ++i) {
      line += " " + (*row)[i];
      // Pads to the column's width plus one; the blank put before the next cell makes the second.
      // In a column of width 5, "ab" gets 3 + 1 blanks here. The last cell shown gets none.
      if (i + 1 < cells) line += std::string(widths[i] - displayWidth((*row)[i]) + 1, ' ');
    }
    out += line + "\n";
  }
  if (table.rows.empty()) out += "  (none)\n";
  out += "\n";
  return out;
}

std::string tablesAsText(const std::string& html) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t table = findTag(html, "table", pos);
    if (table == std::string::npos) break;
    // A table that is not closed runs to the end of the page.
    size_t tableEnd = findTag(html, "/table", table);
    if (tableEnd == std::string::npos) tableEnd = html.size();
    // The heading closest before the table names it.
    std::string heading;
    // The search goes on to the table's end because a caption stands inside the table. A later
    // entry of this list replaces an earlier one, so a caption with text wins over the headings.
    for (const char* h : {"h1", "h2", "h3", "caption"}) {
      size_t found = std::string::npos;
      for (size_t at = findTag(html, h, pos); at != std::string::npos && at < tableEnd;
           at = findTag(html, h, at + 1)) {
        found = at;
      }
      if (found != std::string::npos) {
        const size_t close = html.find('<', html.find('>', found) + 1);
        const std::string candidate = plainText(html.substr(found, close - found));
        if (!candidate.empty()) heading = visible(candidate);
      }
    }
    std::vector<std::vector<std::string>> rows;
    for (size_t row = findTag(html, "tr", table); row != std::string::npos && row < tableEnd;) {
      size_t next = findTag(html, "tr", row + 1);
      // A row ends where the next one begins or where the table ends, so a missing "</tr>" does no
      // harm.
      const size_t rowEnd = std::min(next == std::string::npos ? tableEnd : next, tableEnd);
      std::vector<std::string> cells;
      for (size_t cell = row; cell < rowEnd;) {
        const size_t td = findTag(html, "td", cell);
        const size_t th = findTag(html, "th", cell);
        // npos is the largest size_t, so the smaller value is the tag that was found, if there is
        // one.
        const size_t at = std::min(td, th);
        if (at == std::string::npos || at >= rowEnd) break;
        const size_t open = html.find('>', at);
        size_t end = std::min({findTag(html, "td", open), findTag(html, "th", open), rowEnd});
        // Visible comes after the decoding, so that it sees the text as it will be shown.
        cells.push_back(visible(plainText(html.substr(open + 1, end - open - 1))));
        cell = end;
      }
      if (!cells.empty()) rows.push_back(cells);
      row = next;
    }
    // The header is left empty: a row of "th" cells is among the rows already.
    out += tableText(TextTable{heading, {}, std::move(rows), true});
    // The next search starts behind this table, so its heading is not used again for a later
    // table.
    pos = tableEnd + 1;
  }
  return out;
}

std::string fetchPage(const std::string& host, int port, const std::string& path,
                      int timeoutSeconds, size_t maxBytes) {
  HttpAnswer answer = fetchAnswer(host, port, path, timeoutSeconds, maxBytes);
  if (answer.status != 200) {
    throw Exception("the server answered %s to %s",
                    answer.statusLine.empty() ? "nothing" : answer.statusLine.c_str(), path.c_str());
  }
  return std::move(answer.body);
}

HttpAnswer fetchAnswer(const std::string& host, int port, const std::string& path,
                       int timeoutSeconds, size_t maxBytes) {
  const auto noAnswer = [&] {
    return Exception("no answer from %s:%d within %d s", host.c_str(), port, timeoutSeconds);
  };
  const auto start = std::chrono::steady_clock::now();
  // Milliseconds left for the whole exchange, counted from before the connect. The -1 is poll's
  // value for waiting without limit.
  const auto left = [&]() -> int {
    if (timeoutSeconds <= 0) return -1;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return static_cast<int>(std::max<int64_t>(0, int64_t{timeoutSeconds} * 1000 - spent.count()));
  };
  Channel channel = Channel::open(host, port, timeoutSeconds);
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host +
                              "\r\nAccept-Language: en\r\nUser-Agent: kiln\r\n\r\n";
  // Waits for what the last read or write gave EAGAIN for, within the time-out.
  const auto await = [&](short events) {
    for (;;) {
      // Computed anew on each turn, so a signal that interrupts poll does not extend the deadline.
      const int wait = left();
      if (wait == 0) throw noAnswer();
      pollfd pfd{channel.fd(), events, 0};
      const int rc = ::poll(&pfd, 1, wait);
      if (rc < 0 && errno == EINTR) continue;
      if (rc == 0) throw noAnswer();
      return;
    }
  };
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = channel.write(request.data() + sent, request.size() - sent, true);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && channel.secure()) {
      await(channel.awaited());
      continue;
    }
    // A fresh plain connection's send buffer takes a request this small at once.
    if (n <= 0) throw Exception::withReason(errno, "cannot send to %s:%d", host.c_str(), port);
    sent += static_cast<size_t>(n);
  }
  // The whole answer, head and page, within the time-out and the size limit.
  std::string answer;
  char buf[16384];
  for (;;) {
    // Bytes the channel already holds no longer show on the socket, and poll could wait for them
    // in vain.
    if (!channel.buffered()) await(POLLIN);
    const ssize_t n = channel.read(buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    // The head counts towards the limit too.
    if (answer.size() > maxBytes) {
      throw Exception("the server sent a page longer than %zu bytes", maxBytes);
    }
  }
  HttpAnswer result;
  const size_t headEnd = answer.find("\r\n\r\n");
  result.statusLine = answer.substr(0, answer.find("\r\n"));
  // "HTTP/1.x NNN ...": the code, when the head is whole.
  const size_t blank = result.statusLine.find(' ');
  // Needs three characters after the blank. Without a whole head the status stays 0.
  if (headEnd != std::string::npos && result.statusLine.rfind("HTTP/", 0) == 0 &&
      blank != std::string::npos && result.statusLine.size() >= blank + 4) {
    int code = 0;
    for (size_t i = blank + 1; i < blank + 4; ++i) {
      const char c = result.statusLine[i];
      // Once a character is no digit, the code stays at -1: "404" gives 4, 40, 404, but "2x0"
      // gives 2, -1, -1.
      code = c >= '0' && c <= '9' && code >= 0 ? code * 10 + (c - '0') : -1;
    }
    if (code >= 100) result.status = code;
  }
  result.statusLine = visible(result.statusLine);
  // A status of 200 implies that the end of the head was found, so headEnd is a valid position
  // here.
  if (result.status == 200) result.body = answer.substr(headEnd + 4);
  return result;
}
