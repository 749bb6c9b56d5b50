#include "client/WireName.h"

#include "core/Parse.h"
#include "core/Utf8.h"

std::string decodeName(const std::string& field) {
  if (field == "%") return "";
  std::string out;
  for (size_t i = 0; i < field.size();) {
    if (field[i] != '%') {
      out += field[i++];
      continue;
    }
    long code;
    if (field.compare(i, 2, "%u") == 0 && (code = hexDigitsAt(field, i + 2, 4)) >= 0) {
      i += 6;
      if (code >= 0xD800 && code <= 0xDBFF && field.compare(i, 2, "%u") == 0) {
        const long low = hexDigitsAt(field, i + 2, 4);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
      }
    } else if ((code = hexDigitsAt(field, i + 1, 2)) >= 0) {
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
