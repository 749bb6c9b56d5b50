/*
 * Turns JSON text into a tree of values and back. parseJson hands the text to a recursive-descent
 * Parser whose methods share one read position: value() picks the method by the first character,
 * and that method leaves the position just past what it read. Any fault throws, so no half-built
 * tree gets out. Numbers stay text until integer() converts them. Writing walks the tree
 * recursively and appends to a single string, with the escaping done in writeString.
 */
#include "client/Json.h"

#include <cerrno>
#include <cstdlib>

#include "client/Visible.h"
#include "core/Utf8.h"
#include "core/Exception.h"

// The pointer leads into `members`, so it holds only as long as that vector is not changed. The
// parser also uses this search to detect duplicate names.
const JsonValue* JsonValue::find(std::string_view name) const {
  if (kind != Kind::Object) return nullptr;
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::optional<int64_t> JsonValue::integer() const {
  // The text decides, not the value: "1.0" and "1e3" give nothing although both are whole numbers.
  if (kind != Kind::Number || text.find_first_of(".eE") != std::string::npos) return {};
  // strtoll reports overflow only through errno and never resets it, so an old error would
  // otherwise reject a good number. 9223372036854775808 sets ERANGE and gives nothing.
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return {};
  return static_cast<int64_t>(n);
}

std::optional<std::string> JsonValue::string() const {
  if (kind != Kind::String) return {};
  return text;
}

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;

namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  JsonValue document() {
    // The size is checked before a single byte is parsed.
    if (s_.size() > kMaxJsonBytes) throw Exception("JSON longer than %zu bytes", kMaxJsonBytes);
    JsonValue v = value(1);
    space();
    // Only white space may follow the value: "1 2" fails at byte 2.
    if (i_ != s_.size()) fail("text after the value");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw Exception("malformed JSON at byte %zu: %s", i_, what);
  }
  bool atEnd() const { return i_ >= s_.size(); }
  // The end reads as '\0', which no caller looks for, so a test for a wanted character simply
  // fails there without an end check of its own.
  char peek() const { return atEnd() ? '\0' : s_[i_]; }
  void space() {
    while (!atEnd() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  void expectWord(std::string_view word) {
    // substr stops at the end of the text, so a cut-off word such as "tru" compares unequal. What
    // follows the word is left to the caller.
    if (s_.substr(i_, word.size()) != word) fail("unknown word");
    i_ += word.size();
  }

  JsonValue value(int depth) {
    if (depth > kMaxJsonDepth) throw Exception("JSON nested deeper than %d levels", kMaxJsonDepth);
    // The count runs over the whole document and includes the containers: [1,2] counts three
    // values. Depth follows the nesting instead: in [[1]] the number is at depth 3.
    if (++values_ > kMaxJsonValues) throw Exception("JSON of more than %zu values", kMaxJsonValues);
    space();
    JsonValue v;
    if (atEnd()) fail("a value is missing");
    switch (s_[i_]) {
      case '{': object(v, depth); break;
      case '[': array(v, depth); break;
      case '"':
        v.kind = JsonValue::Kind::String;
        v.text = string();
        break;
      case 't':
        expectWord("true");
        v.kind = JsonValue::Kind::Bool;
        v.boolean = true;
        break;
      case 'f':
        expectWord("false");
        v.kind = JsonValue::Kind::Bool;
        break;
      // A new JsonValue is already Null, so only the word has to be checked.
      case 'n': expectWord("null"); break;
      // Whatever starts no other value lands here too, and number() rejects it as an unexpected
      // character.
      default: number(v);
    }
    return v;
  }

  void object(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::Object;
    ++i_;
    space();
    if (peek() == '}') {
      ++i_;
      return;
    }
    for (;;) {
      space();
      if (peek() != '"') fail("a member name is missing");
      std::string name = string();
      if (v.find(name) != nullptr) fail("a member name comes twice");
      space();
      if (peek() != ':') fail("':' is missing");
      ++i_;
      JsonValue member = value(depth + 1);
      v.members.emplace_back(std::move(name), std::move(member));
      space();
      if (peek() == ',') {
        ++i_;
        // The loop starts over and demands a name, so a comma before the closing brace is an
        // error.
        continue;
      }
      if (peek() != '}') fail("',' or '}' is missing");
      ++i_;
      return;
    }
  }

  void array(JsonValue& v, int depth) {
    v.kind = JsonValue::Kind::Array;
    ++i_;
    space();
    if (peek() == ']') {
      ++i_;
      return;
    }
    for (;;) {
      // After a comma a value must follow: in [1,] the bracket reaches number() and fails.
      v.items.push_back(value(depth + 1));
      space();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != ']') fail("',' or ']' is missing");
      ++i_;
      return;
    }
  }

  void number(JsonValue& v) {
    const size_t start = i_;
    const auto digits = [&] {
      const size_t from = i_;
      while (!atEnd() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    if (peek() == '-') ++i_;
    // A leading zero stands alone. In "01" the number ends after the 0, and the caller then trips
    // over the 1.
    if (peek() == '0') {
      ++i_;
    } else if (digits() == 0) {
      fail("unexpected character");
    }
    if (peek() == '.') {
      ++i_;
      if (digits() == 0) fail("a fraction without digits");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (digits() == 0) fail("an exponent without digits");
    }
    v.kind = JsonValue::Kind::Number;
    // The digits are kept exactly as written, so a long number loses no precision and is written
    // back unchanged.
    v.text = std::string(s_.substr(start, i_ - start));
  }

  // Reads exactly four digits, the highest first: "00e9" gives 14 * 16 + 9 = 233. A text that ends
  // early fails as well, since peek() then gives no hex digit.
  unsigned hex4() {
    unsigned code = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        fail("a \\u escape needs four hex digits");
      }
      code = code * 16 + d;
      ++i_;
    }
    return code;
  }

  std::string string() {
    ++i_;  // the opening quote
    std::string out;
    for (;;) {
      if (atEnd()) fail("a string does not end");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) fail("a control character in a string");
      if (c >= 0x80) {
        uint32_t code = 0;
        // The sequence is checked and copied as a whole, so `out` never holds part of a character.
        const size_t length = utf8Sequence(s_.substr(i_), code);
        if (length == 0) fail("a byte that is no UTF-8");
        out.append(s_.substr(i_, length));
        i_ += length;
        continue;
      }
      ++i_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      const char e = peek();
      ++i_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned code = hex4();
          // A low half may only come second, after a high half; the branch below reads it there.
          if (code >= 0xDC00 && code <= 0xDFFF) fail("half a surrogate pair");
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") fail("half a surrogate pair");
            i_ += 2;
            const unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("half a surrogate pair");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, code);
          break;
        }
        // Steps back so that the reported byte is the one after the backslash.
        default: --i_, fail("an unknown escape");
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  size_t values_ = 0;
};

// The length of the bidirectional control at the start of `s`, its character in `code`; or 0.
size_t bidiControlAt(std::string_view s, uint32_t& code) {
  const size_t length = utf8Sequence(s, code);
  return length > 0 && isBidiControl(code) ? length : 0;
}

void writeString(std::string& out, const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escape = [&](unsigned code) {
    out += "\\u00";
    out += kHex[code >> 4];
    out += kHex[code & 15];
  };
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      escape(c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      escape(static_cast<unsigned char>(s[++i]));  // U+0080 to U+009F
    } else if (uint32_t code = 0;
               const size_t length =
                   c >= 0x80 ? bidiControlAt(std::string_view(s).substr(i), code) : 0) {
      out += "\\u";
      // Four digits, the highest first: U+202E gives 2, 0, 2, e.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 15];
      // The loop's own increment takes the last byte of the sequence.
      i += length - 1;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Only the fields that belong to `kind` are written; members come out in their stored order.
void write(std::string& out, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Null: out += "null"; break;
    case JsonValue::Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case JsonValue::Kind::Number: out += v.text; break;
    case JsonValue::Kind::String: writeString(out, v.text); break;
    case JsonValue::Kind::Array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        write(out, v.items[i]);
      }
      out += ']';
      break;
    case JsonValue::Kind::Object:
      out += '{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out += ',';
        writeString(out, v.members[i].first);
        out += ':';
        write(out, v.members[i].second);
      }
      out += '}';
      break;
  }
}

}  // namespace

// Each call gets a new Parser, so position and value count start at zero.
JsonValue parseJson(std::string_view text) { return Parser(text).document(); }

std::string writeJson(const JsonValue& value) {
  std::string out;
  write(out, value);
  return out;
}
