/*
 * Counts the announced bytes down as they are read or reported as taken, and discards the
 * remainder on destruction.
 */
#include "core/AnnouncedBytes.h"

#include <algorithm>

#include "core/Exception.h"

AnnouncedBytes::~AnnouncedBytes() {
  if (remaining_ > 0) skipInput(source_, remaining_);
}

int64_t AnnouncedBytes::parseCount(const String& text) {
  const std::string& s = text.str();
  if (s.empty() || s.size() > 18) throw Exception("error in command");
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') throw Exception("error in command");
    value = value * 10 + (c - '0');
  }
  return value;
}

int AnnouncedBytes::read(char* buffer, int size) {
  if (remaining_ <= 0 || size <= 0) return 0;
  // The minimum is taken in 64 bits, so a remainder beyond the int range is cut to size before the
  // cast.
  int n = source_.read(buffer, static_cast<int>(std::min<int64_t>(remaining_, size)));
  if (n > 0) remaining_ -= n;
  return n;
}

void AnnouncedBytes::consumed(int64_t n) { remaining_ = n >= remaining_ ? 0 : remaining_ - n; }
