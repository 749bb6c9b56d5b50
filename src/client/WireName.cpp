#include "client/WireName.h"

#include "core/Utf8.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `digits` hex digits at `s[at]`, or -1.
long hexCode(const std::string& s, size_t at, size_t digits) {
  if (at + digits > s.size()) return -1;
  long code = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int v = hexValue(s[at + i]);
    if (v < 0) return -1;
    code = code * 16 + v;
  }
  return code;
}

}  // namespace

std::string decodeName(const std::string& field) {
  if (field == "%") return "";
  std::string out;
  for (size_t i = 0; i < field.size();) {
    if (field[i] != '%') {
      out += field[i++];
      continue;
    }
    long code;
    if (field.compare(i, 2, "%u") == 0 && (code = hexCode(field, i + 2, 4)) >= 0) {
      i += 6;
      if (code >= 0xD800 && code <= 0xDBFF && field.compare(i, 2, "%u") == 0) {
        const long low = hexCode(field, i + 2, 4);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
      }
    } else if ((code = hexCode(field, i + 1, 2)) >= 0) {
      i += 3;
    } else {
      out += field[i++];  // not an escape: kept as it came
      continue;
    }
    // A lone surrogate cannot be UTF-8: it shows as the replacement character.
    appendUtf8(out, code >= 0xD800 && code <= 0xDFFF ? 0xFFFDu : static_cast<uint32_t>(code));
  }
  return out;
}
