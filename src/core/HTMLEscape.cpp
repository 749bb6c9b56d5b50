/*
 * Escapes text for HTML in a single pass over the input, so the ampersands of the references it
 * adds are not escaped again.
 */
#include "core/HTMLEscape.h"

#include <string>

String htmlEscape(const String& text) {
  std::string out;
  appendHtmlEscaped(out, text.view());
  return String(out);
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
  // Room for the unescaped length only; references may still make it grow.
  out.reserve(out.size() + text.size());
  for (char c : text) {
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
}
