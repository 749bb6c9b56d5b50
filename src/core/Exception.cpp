/*
 * Builds the server's error values from printf-style or ready-made text. The variadic
 * constructors, `withReason` and `setHint` all format through `formatLimited`, which bounds the
 * length; the `String` overloads bypass it, so a percent sign in their text stays literal and
 * nothing is cut.
 */
#include "core/Exception.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

std::string formatLimited(size_t limit, const char* format, va_list args) {
  std::string out(limit, '\0');
  int n = std::vsnprintf(out.data(), limit, format, args);
  if (n < 0) n = 0;
  // vsnprintf returns the length the whole text would have had: 5000 with a `limit` of 4096 is
  // kept as 4095 bytes, without the terminator. `limit` must be at least 1.
  out.resize(std::min(static_cast<size_t>(n), limit - 1));
  return out;
}

std::string formatLimitedF(size_t limit, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = formatLimited(limit, format, args);
  va_end(args);
  return s;
}

Exception::Exception(const char* format, ...) {
  va_list args;
  va_start(args, format);
  message = String(formatLimited(4096, format, args));
  va_end(args);
}

Exception::Exception(ErrorKind kind, const char* format, ...) : kind(kind) {
  va_list args;
  va_start(args, format);
  message = String(formatLimited(4096, format, args));
  va_end(args);
}

Exception::Exception(const String& text) : message(text.view()) {}

Exception::Exception(ErrorKind kind, const String& text) : message(text.view()), kind(kind) {}

Exception Exception::withReason(int error, const char* format, ...) {
  Exception e;
  va_list args;
  va_start(args, format);
  std::string text = formatLimited(4096, format, args);
  va_end(args);
  text += ": ";
  text += std::strerror(error);
  // The reason is added after the first cut, so the joined text is cut again.
  if (text.size() > 4095) text.resize(4095);
  e.message = String(text);
  return e;
}

Exception& Exception::setHint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  hint = String(formatLimited(4096, format, args));
  va_end(args);
  return *this;
}

Exception& Exception::setHintText(const String& text) {
  hint = String(text.view());
  return *this;
}
