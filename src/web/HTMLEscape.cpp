/*
 * Makes text fit for HTML content and quoted attributes. The input is scanned once and entities go
 * to a separate string, so their ampersands are not escaped again.
 */
#include "web/HTMLEscape.h"

#include <string>

String htmlEscape(const String& text) {
  std::string out;
  out.reserve(static_cast<size_t>(text.length()));
  for (char c : text.view()) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return String(out);
}
