#include "client/Visible.h"

#include <cstdint>

#include "core/Utf8.h"

// A name could show itself backwards with them, or move the columns after it.
bool isBidiControl(uint32_t code) {
  return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
         (code >= 0x2066 && code <= 0x2069);
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` that encodes a character
// from U+00A0 on that is no bidirectional control, or 0.
size_t printableSequence(std::string_view s) {
  uint32_t code = 0;
  const size_t length = utf8Sequence(s, code);
  return code < 0xA0 || isBidiControl(code) ? 0 : length;
}

}  // namespace

std::string visible(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (const size_t length = c >= 0x80 ? printableSequence(text.substr(i)) : 0; length > 0) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
    ++i;
  }
  return out;
}
