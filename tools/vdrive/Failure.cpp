/*
 * Printf-style formatting, trimming and strict number parsing shared by the virtual-drive
 * programs.
 */
#include "Failure.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vdrive {

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // The measuring pass consumes its va_list, so the printing pass needs its own.
  va_copy(copy, args);
  int size = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(size > 0 ? size : 0, '\0');
  if (size > 0) std::vsnprintf(text.data(), size + 1, fmt, args);
  va_end(args);
  return text;
}

std::string_view trim(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

bool parseNumber(std::string_view text, long long& value) {
  std::string s(text);
  if (s.empty() || s.size() > 20) return false;
  char* end = nullptr;
  errno = 0;
  bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  // Base 10 keeps "010" at 10, while "0x10" gives 16. Trailing text or overflow fails; the last
  // test refuses the leading blanks and plus sign that strtoll would accept.
  value = std::strtoll(s.c_str(), &end, hex ? 16 : 10);
  return errno == 0 && end && *end == '\0' &&
         (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-');
}

}  // namespace vdrive
