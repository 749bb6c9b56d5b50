/*
 * Implements counted byte buffers, the strings over them and the concatenation that builds
 * messages. Each `StringBuffer` constructor passes through `count` and the destructor takes one
 * off `existing`; both counters are atomics shared by the strings of all threads. `String` adds a
 * temporary flag: a `+` on an lvalue copies it through `startTmp`, and the flagged result then
 * grows in place through the rvalue overloads. `String::free` acts only on flagged strings.
 * Class-name tests fall back on `Object::instanceOf`, so the value classes also answer to
 * "Object".
 */
#include "core/String.h"

#include <cstdio>

#include <strings.h>

#include <algorithm>

#include <cstring>

#include "core/Exception.h"

namespace {

// Positions in the messages are decimal; the texts are fixed.
[[noreturn]] void throwIndex(const char* op, int index, int len) {
  throw Exception("StringBuffer::%s: index = %d, len = %d", op, index, len);
}

}  // namespace

// Both are constant-initialised, so they are ready before `emptyString` or a static string in
// another source file counts itself.
std::atomic<int> StringBuffer::created{0};
std::atomic<int> StringBuffer::existing{0};

bool Object::instanceOf(const char* className) const {
  return className != nullptr && std::strcmp(className, "Object") == 0;
}

void StringBuffer::count() {
  ++created;
  ++existing;
}

StringBuffer::StringBuffer(int capacity) {
  if (capacity > 0) data_.reserve(static_cast<size_t>(capacity));
  count();
}
StringBuffer::StringBuffer(const char* text) : data_(text ? text : "") { count(); }
StringBuffer::StringBuffer(std::string_view text) : data_(text) { count(); }
StringBuffer::StringBuffer(const StringBuffer& other) : data_(other.data_) { count(); }
// A move counts as a construction too, because the emptied source still runs its destructor and
// takes one off `existing`.
StringBuffer::StringBuffer(StringBuffer&& other) noexcept : data_(std::move(other.data_)) {
  count();
}
// Assignment reuses a buffer that is already counted, so neither counter moves.
StringBuffer& StringBuffer::operator=(const StringBuffer& other) = default;
StringBuffer& StringBuffer::operator=(StringBuffer&& other) noexcept = default;
StringBuffer::~StringBuffer() { --existing; }

char StringBuffer::charAt(int index) const {
  if (index < 0 || index >= length()) throwIndex("charAt", index, length());
  return data_[static_cast<size_t>(index)];
}

void StringBuffer::setCharAt(int index, char c) {
  if (index < 0 || index >= length()) throwIndex("setCharAt", index, length());
  data_[static_cast<size_t>(index)] = c;
}

// `begin` may equal `end`, even at the length itself: substring(5, 5) of "abcde" is empty, while
// substring(5, 6) throws.
StringBuffer StringBuffer::substring(int begin, int end) const {
  if (begin < 0 || end < begin || end > length()) {
    throw Exception("StringBuffer::substring: beginIndex = %d, endIndex = %d, len = %d", begin, end,
                    length());
  }
  return StringBuffer(std::string_view(data_).substr(static_cast<size_t>(begin),
                                                     static_cast<size_t>(end - begin)));
}

// The insert forms pull the index into the text instead of throwing: on "abc", index -2 inserts in
// front and index 9 appends.
void StringBuffer::insert(int index, char c) {
  data_.insert(static_cast<size_t>(std::clamp(index, 0, length())), 1, c);
}
void StringBuffer::insert(int index, int32_t value) {
  data_.insert(static_cast<size_t>(std::clamp(index, 0, length())), std::to_string(value));
}
void StringBuffer::insert(int index, const char* text) {
  data_.insert(static_cast<size_t>(std::clamp(index, 0, length())), text ? text : "<null>");
}
// Only `index` is clamped. A `from` past the end of `other` makes std::string throw out_of_range,
// and a `count` that runs over its end is cut there.
void StringBuffer::insert(int index, const StringBuffer& other, int from, int count) {
  data_.insert(static_cast<size_t>(std::clamp(index, 0, length())), other.data_,
               static_cast<size_t>(from), static_cast<size_t>(count));
}

void StringBuffer::remove(int from, int to) {
  from = std::clamp(from, 0, length());
  // Clamping against the adjusted `from` turns a reversed range into an empty one: on "abcde",
  // remove(4, 2) removes nothing and remove(3, 99) removes "de".
  to = std::clamp(to, from, length());
  data_.erase(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

int StringBuffer::indexOf(const char* text, int start) const {
  if (start < 0) start = 0;
  // A start equal to the length still searches, so an empty text is found there.
  if (start > length()) return -1;
  size_t at = data_.find(text, static_cast<size_t>(start));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}
int StringBuffer::lastIndexOf(const char* text) const {
  size_t at = data_.rfind(text);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}
bool StringBuffer::startsWith(const char* text) const {
  return std::string_view(data_).starts_with(text);
}
bool StringBuffer::endsWith(const char* text) const {
  return std::string_view(data_).ends_with(text);
}
bool StringBuffer::equals(const char* text) const { return data_ == (text ? text : ""); }
bool StringBuffer::equalsIgnoreCase(const char* text) const {
  size_t n = std::strlen(text);
  // Comparing the lengths first stops a mere prefix from matching and keeps strncasecmp within
  // both texts.
  return n == data_.size() && strncasecmp(data_.data(), text, n) == 0;
}

// The null test has to come before the buffer is built, since `StringBuffer` itself turns null
// into an empty text.
String::String(const char* text) : buffer_(text ? text : "<null>") {}
String::String(std::string_view text) : buffer_(text) {}

String& String::operator=(const String& other) {
  if (this != &other) {
    buffer_ = other.buffer_;
    // With the flag cleared, a later `free` leaves the assigned string alone.
    isTmp_ = false;
  }
  return *this;
}

String& String::operator=(const char* text) {
  buffer_.str() = text ? text : "<null>";
  isTmp_ = false;
  return *this;
}

bool String::instanceOf(const char* className) const {
  return Object::instanceOf(className) || (className && std::strcmp(className, "String") == 0);
}

int String::indexOf(char c, int start) const {
  if (start < 0) start = 0;
  size_t at = str().find(c, static_cast<size_t>(start));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

int String::compareIgnoreCase(const char* text) const {
  return strcasecmp(toCString(), text ? text : "");
}

void String::free(String& s) {
  if (s.isTmp_) {
    String released;
    // The swap hands the characters to a local that dies at the end of this block, so they are
    // released here and not when `s` dies.
    std::swap(s.buffer_, released.buffer_);
    s.isTmp_ = false;
  }
}

int String::replaceAll(std::string_view pattern, std::string_view replacement) {
  // An empty pattern would be found at `from` without advancing it, and the loop below would not
  // end.
  if (pattern.empty()) return 0;
  std::string& text = buffer_.str();
  size_t at = text.find(pattern);
  if (at == std::string::npos) return 0;
  // One pass into a new text: a page with many markers is not shifted once per marker.
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  int count = 0;
  for (; at != std::string::npos; at = text.find(pattern, from)) {
    // Copies the stretch between two matches. Replacing "aa" by "a" in "aaaab" matches at 0 and 2,
    // leaves `from` at 4, and the tail "b" completes "aab" with a count of 2.
    out.append(text, from, at - from);
    out.append(replacement);
    from = at + pattern.size();
    ++count;
  }
  out.append(text, from, std::string::npos);
  text.swap(out);
  return count;
}

String formatNumber(long long value, int width) {
  char text[32];
  // The width is held to 30 so that the text and its NUL fit the 32 bytes. A minus sign counts
  // towards the width: -7 with width 3 gives "-07".
  std::snprintf(text, sizeof text, "%0*lld", width < 0 ? 0 : (width > 30 ? 30 : width), value);
  return String(text);
}

String& String::appendText(std::string_view text) {
  buffer_.append(text);
  return *this;
}

namespace {
String startTmp(const String& left, std::string_view right) {
  String s(left.view());
  // The move selects the rvalue overload, which sets the flag on the copy. For `emptyString + "a"
  // + 12`, the copy is made at the first `+` and the second one extends it.
  return std::move(s) + std::string(right);
}
}  // namespace

// A concatenation on an lvalue copies it into a new temporary; on a temporary it appends in
// place, so a whole expression allocates one String.
String operator+(String&& left, const char* right) {
  left.isTmp_ = true;
  left.appendText(right ? right : "<null>");
  return std::move(left);
}
String operator+(String&& left, const String& right) { return std::move(left) + right.str(); }
String operator+(String&& left, const std::string& right) {
  left.isTmp_ = true;
  left.appendText(right);
  return std::move(left);
}
String operator+(String&& left, int right) { return std::move(left) + std::to_string(right); }
String operator+(String&& left, char right) {
  left.isTmp_ = true;
  left.appendText(std::string_view(&right, 1));
  return std::move(left);
}
String operator+(const String& left, const char* right) {
  return startTmp(left, right ? right : "<null>");
}
String operator+(const String& left, const String& right) { return startTmp(left, right.view()); }
String operator+(const String& left, const std::string& right) { return startTmp(left, right); }
String operator+(const String& left, int right) { return startTmp(left, std::to_string(right)); }
String operator+(const String& left, char right) {
  return startTmp(left, std::string_view(&right, 1));
}

// Being const, it binds to the lvalue overloads, so a concatenation that starts here works on a
// copy.
const String emptyString;

bool Integer::instanceOf(const char* className) const {
  return Object::instanceOf(className) || (className && std::strcmp(className, "Integer") == 0);
}
String Integer::toString() const { return String(std::to_string(value)); }

bool Boolean::instanceOf(const char* className) const {
  return Object::instanceOf(className) || (className && std::strcmp(className, "Boolean") == 0);
}
