#include "web/HTTPRequest.h"

#include <string>
#include <vector>

#include "core/Exception.h"
#include "core/Log.h"
#include "web/HTTPTokenizer.h"

HTTPRequest::HTTPRequest(SocketInputStream& stream) {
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
  for (;;) {
    int kind = ended ? HTTPTokenizer::kEndOfInput : tokens.next();
    if (kind == HTTPTokenizer::kEndOfLine) break;
    if (kind != HTTPTokenizer::kWord) throw Exception(": expected");
    String name = tokens.token();
    if (tokens.next() != HTTPTokenizer::kWord || !tokens.token().equals(":")) {
      throw Exception(": expected");
    }

    std::vector<String> words;
    while ((kind = tokens.next()) == HTTPTokenizer::kWord) {
      if (static_cast<int>(words.size()) < kMaxValueWords) words.push_back(tokens.token());
    }
    ended = kind == HTTPTokenizer::kEndOfInput;
    std::string value;
    for (const String& w : words) {
      if (!value.empty()) value += ' ';
      value += w.str();
    }

    // Header names are case-insensitive in HTTP.
    if (name.equalsIgnoreCase("Host")) {
      host = words.empty() ? String() : words.front();
    } else if (name.equalsIgnoreCase("Accept-Language")) {
      for (const String& w : words) {
        if (!w.equals(",")) acceptLanguage.add(w);
      }
    } else if (name.equalsIgnoreCase("Connection")) {
      for (const String& w : words) {
        closeAsked = closeAsked || w.equalsIgnoreCase("close");
        keepAliveAsked = keepAliveAsked || w.equalsIgnoreCase("keep-alive");
      }
    } else if (name.equalsIgnoreCase("Content-Length")) {
      body = body || words.size() != 1 || !words.front().equals("0");
    } else if (name.equalsIgnoreCase("Transfer-Encoding")) {
      body = true;
    }
    theLog.debug("HTTPRequest", "- <%s> <%s>", name.c_str(), value.c_str());
  }
  const bool http11 = protocol.equalsIgnoreCase("HTTP/1.1");
  persistent = !body && !closeAsked && (http11 || keepAliveAsked);
}
