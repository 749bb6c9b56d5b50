// The argument decoders of both protocol generations and the name encoding of listings.
// Beyond not crashing: a name that is well-formed UTF-8 without NUL bytes, encoded as a
// listing sends it, decodes (protocol 4, useUTF8) to the same name.
#include <cstdlib>
#include <string>

#include "server/WireFormat.h"

namespace {

bool isWellFormedUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b == 0) return false;
    size_t n = b < 0x80                 ? 1
               : b >= 0xC2 && b <= 0xDF ? 2
               : b >= 0xE0 && b <= 0xEF ? 3
               : b >= 0xF0 && b <= 0xF4 ? 4
                                        : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    unsigned char b1 = static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
    if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F) || (b == 0xF0 && b1 < 0x90) ||
        (b == 0xF4 && b1 > 0x8F)) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const String arg(std::string_view(reinterpret_cast<const char*>(data), size));
  for (int protocol : {3, 4}) {
    for (bool utf8 : {false, true}) WireFormat::decodeArgument(arg, protocol, utf8);
  }
  const String encoded = WireFormat::encodeName(arg);
  if (isWellFormedUTF8(arg.str()) && WireFormat::decodeArgument(encoded, 4, true).str() != arg.str()) {
    std::abort();
  }
  return 0;
}
