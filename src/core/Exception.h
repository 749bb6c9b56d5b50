// The one error type of the server. Thrown by value, caught by const reference.
#pragma once

#include "core/String.h"

/// An error with a user-readable `message` (what is logged and sent to the client after
/// "ERR") and an optional HTML `hint` shown on the configuration error page.
class Exception {
 public:
  /// printf-style message, cut at 4095 bytes.
  explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
  /// Message taken verbatim (no formatting).
  explicit Exception(const String& text);
  /// Sets the hint (printf-style, cut at 4095 bytes) and returns this exception.
  Exception& setHint(const char* format, ...) __attribute__((format(printf, 2, 3)));
  Exception& setHintText(const String& text);

  String message;
  String hint;
};

/// printf into a std::string of at most `limit` - 1 bytes.
std::string formatLimited(size_t limit, const char* format, va_list args);
std::string formatLimitedF(size_t limit, const char* format, ...) __attribute__((format(printf, 2, 3)));
