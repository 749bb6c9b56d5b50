// A small writer of JSON text: objects, arrays, strings with proper escaping, integers,
// booleans and null, appended to one string without whitespace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// Builds one JSON value. Members and elements are separated by the writer itself: call
/// `key` before each member of an object, then exactly one value. The caller keeps the
/// nesting balanced.
class JsonWriter {
 public:
  /// `text` as a JSON string literal: '"' and '\\' escaped, the control characters below
  /// 0x20 and 0x7F as \u00XX (\n, \r, \t by their short forms); any other byte as it is.
  static std::string quoted(std::string_view text);

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view name);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(int64_t number);
  JsonWriter& value(int number) { return value(static_cast<int64_t>(number)); }
  JsonWriter& value(bool flag);
  JsonWriter& null();

  const std::string& text() const { return text_; }

 private:
  /// The separator before a value or key at the current level.
  void separate();

  std::string text_;
  /// Per open level: whether it holds an element already; `afterKey_` when a value follows
  /// its key.
  std::vector<bool> nonEmpty_;
  bool afterKey_ = false;
};
