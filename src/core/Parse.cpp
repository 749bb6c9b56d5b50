#include "core/Parse.h"

#include <strings.h>

#include <cstdint>

#include "core/Exception.h"

int32_t parseInt(const String& text) {
  const std::string& s = text.str();
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  bool negative = false;
  if (i < s.size() && s[i] == '-') {
    negative = true;
    ++i;
  }
  // The 64-bit type leaves room for one digit past the check in the loop: 2147483648 still passes
  // it, and the next step gives at most 21474836489, which the final range test refuses.
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Beyond 32 bits is refused rather than wrapped: a surprising number is worse than an error.
    if (c < '0' || c > '9' || value > (int64_t{1} << 31)) {
      throw Exception(emptyString + "invalid integer <" + text + ">");
    }
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  // Testing after the sign is applied accepts -2147483648 but refuses 2147483648.
  if (value > INT32_MAX || value < INT32_MIN) {
    throw Exception(emptyString + "invalid integer <" + text + ">");
  }
  return static_cast<int32_t>(value);
}

bool parseBoolean(const String& text) {
  std::string_view s = text.view();
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // strcasecmp needs a terminating NUL, which a trimmed view does not provide.
  std::string t(s);
  for (const char* yes : {"1", "on", "true"}) {
    if (strcasecmp(t.c_str(), yes) == 0) return true;
  }
  for (const char* no : {"0", "off", "false"}) {
    if (strcasecmp(t.c_str(), no) == 0) return false;
  }
  throw Exception("invalid boolean");
}

long hexDigitsAt(const std::string& s, size_t at, size_t digits) {
  if (at + digits > s.size()) return -1;
  long value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = s[at + i];
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) return -1;
    value = value * 16 + v;
  }
  return value;
}
