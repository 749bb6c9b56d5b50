// A small JSON reader and writer for what kiln takes from a server: bounded in size and in
// depth, strict about the grammar, and never trusting what it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// One JSON value. Objects keep their members in the order they came.
struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  /// A number as written (the grammar checked), a string decoded to UTF-8.
  std::string text;
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  // Out of line: a member holds a pair of a JsonValue, which is complete only after the class.
  JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  bool isNull() const { return kind == Kind::Null; }
  /// The member `name` of an object, or nullptr (also when this is no object).
  const JsonValue* find(std::string_view name) const;
  /// The value of an integer number from INT64_MIN to INT64_MAX; nothing for any other value
  /// (a fraction, an exponent, a string, a number out of range).
  std::optional<int64_t> integer() const;
  /// The string; nothing for any other kind.
  std::optional<std::string> string() const;
};

constexpr size_t kMaxJsonBytes = 1024 * 1024;
constexpr int kMaxJsonDepth = 32;
constexpr size_t kMaxJsonValues = 65536;

/// Parses `text` as one JSON value (white space around it allowed). Throws "malformed JSON
/// at byte N: WHAT" on anything the grammar does not allow (also: bytes that are no UTF-8,
/// control characters in a string, an escape of half a surrogate pair, a duplicate member
/// name), "JSON longer than N bytes" above kMaxJsonBytes and "JSON nested deeper than N
/// levels" beyond kMaxJsonDepth, "JSON of more than N values" beyond kMaxJsonValues.
JsonValue parseJson(std::string_view text);

/// `value` as compact JSON. Control characters, DEL and the C1 controls in strings are
/// written as \u00XX, the bidirectional controls as \uXXXX (`isBidiControl`, client/Visible.h),
/// so the text is safe to print on a terminal.
std::string writeJson(const JsonValue& value);
