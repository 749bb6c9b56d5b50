/*
 * Parses the head of one HTTP request while it is being constructed. Tokens come from
 * HTTPTokenizer: first the three words of the request line, then one header per loop pass until an
 * empty line. Header values are gathered as words, and the names known here fill the matching
 * fields. The connection flags are only collected on the way, because persistent and last depend
 * on all headers together.
 */
#include "web/HTTPRequest.h"

#include <string>
#include <string_view>
#include <vector>

#include "core/Exception.h"
#include "core/Log.h"
#include "web/HTTPTokenizer.h"

namespace {

// Case-insensitive comparison in the POSIX locale, as header names and their tokens compare.
bool sameWord(std::string_view word, std::string_view other) {
  if (word.size() != other.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char a = word[i];
    char b = other[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

HTTPRequest::HTTPRequest(Log& log, SocketInputStream& stream) {
  HTTPTokenizer tokens(stream);

  if (tokens.next() != HTTPTokenizer::kWord) throw Exception("method expected");
  method = tokens.token();
  // Other methods (the command protocol's among them) are not ours to read further.
  if (!method.equalsIgnoreCase("GET") && !method.equalsIgnoreCase("HEAD")) return;

  if (tokens.next() != HTTPTokenizer::kWord) throw Exception("URI expected");
  uri = tokens.token();
  if (tokens.next() != HTTPTokenizer::kWord) throw Exception("protocol expected");
  protocol = tokens.token();
  if (tokens.next() != HTTPTokenizer::kEndOfLine) throw Exception("EOL expected");

  bool closeAsked = false;
  bool keepAliveAsked = false;
  bool body = false;
  // Once the input has ended the stream is not read again: the request is incomplete.
  bool ended = false;
  std::string name;
  std::vector<std::string> words;
  std::string value;
  for (;;) {
    int kind = ended ? HTTPTokenizer::kEndOfInput : tokens.next();
    if (kind == HTTPTokenizer::kEndOfLine) break;
    if (kind != HTTPTokenizer::kWord) throw Exception(": expected");
    name = tokens.token();
    if (tokens.next() != HTTPTokenizer::kWord || tokens.token() != ":") {
      throw Exception(": expected");
    }

    words.clear();
    while ((kind = tokens.next()) == HTTPTokenizer::kWord) {
      // Words beyond the limit are still taken from the tokenizer, so that the next pass starts at
      // a new header line.
      if (static_cast<int>(words.size()) < kMaxValueWords) words.push_back(tokens.token());
    }
    // A value cut short by the end of input is still processed, but the next pass then throws, so
    // no request without its closing empty line is accepted.
    ended = kind == HTTPTokenizer::kEndOfInput;
    value.clear();
    for (const std::string& w : words) {
      if (!value.empty()) value += ' ';
      value += w;
    }

    // The tokenizer splits a value at ':' and ','; these values hold no blanks.
    std::string joined;
    for (const std::string& w : words) joined += w;

    // Header names are case-insensitive in HTTP.
    if (sameWord(name, "Host")) {
      // For "localhost:8080" the words are "localhost", ":" and "8080": host becomes "localhost",
      // hostHeader the whole "localhost:8080".
      host = words.empty() ? String() : String(words.front());
      hostHeader = String(joined);
    } else if (sameWord(name, "Origin")) {
      hasOrigin = true;
      origin = String(joined);
    } else if (sameWord(name, "Upgrade")) {
      upgrade = String(joined);
    } else if (sameWord(name, "Sec-WebSocket-Version")) {
      webSocketVersion = String(joined);
    } else if (sameWord(name, "Sec-WebSocket-Key")) {
      webSocketKey = String(joined);
    } else if (sameWord(name, "Accept-Language")) {
      for (const std::string& w : words) {
        // Commas arrive as words of their own and are skipped; the rest are language ranges.
        if (w != ",") acceptLanguage.add(log, String(w));
      }
    } else if (sameWord(name, "Connection")) {
      for (const std::string& w : words) {
        // The flags only ever turn on, so several Connection headers add up, as do several words
        // in one.
        closeAsked = closeAsked || sameWord(w, "close");
        keepAliveAsked = keepAliveAsked || sameWord(w, "keep-alive");
        connectionUpgrade = connectionUpgrade || sameWord(w, "upgrade");
      }
    } else if (sameWord(name, "Content-Length")) {
      // Only the single word "0" means no body; an empty or longer value counts as a body.
      body = body || words.size() != 1 || words.front() != "0";
    } else if (sameWord(name, "Transfer-Encoding")) {
      body = true;
    }
    log.debug("HTTPRequest", "- <%s> <%s>", name.c_str(), value.c_str());
  }
  const bool keep = sameWord(protocol.view(), "HTTP/1.1") || keepAliveAsked;
  // HTTP/1.1 without a Connection header gives persistent, HTTP/1.0 without one gives last. With a
  // body both stay false.
  persistent = !body && !closeAsked && keep;
  last = !body && (closeAsked || !keep);
}
