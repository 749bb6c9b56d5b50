#include "server/WireFormat.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/Exception.h"
#include "core/Parse.h"
#include "core/Utf8.h"

namespace {

void appendCode(std::string& out, long code, bool useUTF8) {
  if (code == 0) {
    out += '_';
  } else if (code < 128) {
    out += static_cast<char>(code);
  } else if (useUTF8) {
    if (code <= 2047) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code > 0xFFFF) {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  } else if (code <= 255) {
    out += static_cast<char>(code);
  } else {
    out += '_';
  }
}

// The length of the well-formed UTF-8 sequence at `s[i]` (2 to 4 bytes), or 0 for a byte
// that stands alone: ASCII, a stray continuation byte, a cut-off sequence, an overlong form,
// a surrogate or a code above U+10FFFF.
size_t utf8SequenceAt(const std::string& s, size_t i) {
  uint32_t code = 0;
  return utf8Sequence(std::string_view(s).substr(i), code);
}

void appendEscape(std::string& out, const char* format, unsigned code) {
  char escape[16];
  std::snprintf(escape, sizeof escape, format, code);
  out += escape;
}

}  // namespace

String WireFormat::decodeArgument(const String& arg, int protocol, bool useUTF8) {
  const std::string& s = arg.str();
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  if (protocol <= 3) {
    while (i < s.size()) {
      if (s[i] != '\\') {
        out += s[i++];
      } else if (i + 1 < s.size()) {
        out += s[i + 1] == '_' ? ' ' : s[i + 1];
        i += 2;
      } else {
        ++i;
      }
    }
    return String(out);
  }
  while (i < s.size()) {
    if (s[i] != '%') {
      out += s[i++];
      continue;
    }
    long code;
    if (i + 1 < s.size() && s[i + 1] == 'u') {
      code = hexDigitsAt(s, i + 2, 4);
      // A bad escape swallows the character after "%u" with it.
      i += code < 0 ? 3 : 6;
      // A high surrogate followed by an escaped low one is one code beyond U+FFFF, the form
      // in which listings send such names.
      if (code >= 0xD800 && code <= 0xDBFF && s.compare(i, 2, "%u") == 0) {
        long low = hexDigitsAt(s, i + 2, 4);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
      }
    } else {
      code = hexDigitsAt(s, i + 1, 2);
      i += code < 0 ? 2 : 3;
    }
    if (code < 0) {
      out += '_';
    } else {
      appendCode(out, code, useUTF8);
    }
  }
  return String(out);
}

String WireFormat::encodeName(const String& name) {
  const std::string& s = name.str();
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t length = utf8SequenceAt(s, i);
    unsigned code = static_cast<unsigned char>(s[i]);
    if (length > 0) {
      static const unsigned kLeadBits[] = {0, 0, 0x1F, 0x0F, 0x07};
      code &= kLeadBits[length];
      for (size_t k = 1; k < length; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      }
    }
    i += length > 0 ? length : 1;
    if (code >= 33 && code <= 126 && code != '%') {
      out += static_cast<char>(code);
    } else if (code <= 255) {
      appendEscape(out, "%%%02X", code);
    } else if (code <= 0xFFFF) {
      appendEscape(out, "%%u%04X", code);
    } else {
      // Four hex digits hold no more: a code beyond them goes as its UTF-16 surrogate
      // pair, which the argument decoder joins again.
      appendEscape(out, "%%u%04X", 0xD800 + ((code - 0x10000) >> 10));
      appendEscape(out, "%%u%04X", 0xDC00 + ((code - 0x10000) & 0x3FF));
    }
  }
  return String(out);
}

void WireFormat::checkPath(const String& name) {
  const std::string& s = name.str();
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    size_t end = slash == std::string::npos ? s.size() : slash;
    if (end - start == 2 && s.compare(start, 2, "..") == 0) {
      throw Exception("file name contains /../");
    }
    if (slash == std::string::npos) return;
    start = slash + 1;
  }
}
