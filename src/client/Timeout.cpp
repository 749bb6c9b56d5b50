/*
 * Turns the text of KILN_TIMEOUT into a checked number of seconds, or the default when it is unset
 * or empty.
 */
#include "client/Timeout.h"

#include <cstring>

#include "core/Exception.h"

int timeoutSetting(const EnvLookup& env) {
  const char* text = env("KILN_TIMEOUT");
  if (text == nullptr || text[0] == '\0') return kDefaultTimeout;
  long seconds = 0;
  const size_t length = std::strlen(text);
  // Five digits are enough for 86400, and the cap keeps the sum from overflowing.
  bool valid = length <= 5;
  for (size_t i = 0; valid && i < length; ++i) {
    valid = text[i] >= '0' && text[i] <= '9';
    seconds = seconds * 10 + (text[i] - '0');
  }
  if (!valid || seconds < 1 || seconds > kMaxTimeout) {
    throw Exception("KILN_TIMEOUT takes a number of seconds from 1 to %d, not \"%s\"", kMaxTimeout,
                    text);
  }
  return static_cast<int>(seconds);
}
