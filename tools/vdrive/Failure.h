// The one error type of the virtual-drive programs: what they print and how they end.
#pragma once

#include <string>
#include <string_view>

namespace vdrive {

/// A failure that ends the program: `message` is printed after the role's name ("cdrecord: ..."),
/// `status` becomes the exit status; an empty `message` prints nothing (the role printed its
/// own lines). The roles throw it; main catches it.
struct Failure {
  Failure(std::string text, int exitStatus = 255) : message(std::move(text)), status(exitStatus) {}
  std::string message;
  int status;
};

/// printf into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/// `text` without leading and trailing white space.
std::string_view trim(std::string_view text);

/// Parses a whole decimal (or 0x hexadecimal) number; false when `text` is anything else.
bool parseNumber(std::string_view text, long long& value);

/// True when `text` starts with `prefix`.
inline bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace vdrive
