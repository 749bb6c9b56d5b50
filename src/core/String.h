// Byte strings of the server: String over a StringBuffer, plus the Object root and the small
// Integer/Boolean value classes that configuration items hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

class String;

/// Root of the value classes: a class name test and a text form.
class Object {
 public:
  virtual ~Object() = default;
  /// True for the object's own class name or "Object" (exact, case-sensitive).
  virtual bool instanceOf(const char* className) const;
  /// The object's text.
  virtual String toString() const = 0;
};

/// The character store of a String. Counts every buffer ever built and those alive (the
/// about page shows both): the program's leak detector for strings.
class StringBuffer {
 public:
  explicit StringBuffer(int capacity = 0);
  explicit StringBuffer(const char* text);
  explicit StringBuffer(std::string_view text);
  StringBuffer(const StringBuffer& other);
  StringBuffer(StringBuffer&& other) noexcept;
  StringBuffer& operator=(const StringBuffer& other);
  StringBuffer& operator=(StringBuffer&& other) noexcept;
  ~StringBuffer();

  int length() const { return static_cast<int>(data_.size()); }
  /// Throws "StringBuffer::charAt: index = I, len = L" outside [0, length).
  char charAt(int index) const;
  /// Throws "StringBuffer::setCharAt: index = I, len = L" outside [0, length).
  void setCharAt(int index, char c);
  /// Characters [begin, end); throws "StringBuffer::substring: beginIndex = B, endIndex = E, len = L".
  StringBuffer substring(int begin, int end) const;

  void insert(int index, char c);
  void insert(int index, int32_t value);
  void insert(int index, const char* text);
  void insert(int index, const StringBuffer& other, int from, int count);
  void append(std::string_view text) { data_.append(text); }
  /// Removes [from, to).
  void remove(int from, int to);

  int indexOf(const char* text, int start = 0) const;
  int lastIndexOf(const char* text) const;
  bool startsWith(const char* text) const;
  bool endsWith(const char* text) const;
  bool equals(const char* text) const;
  bool equalsIgnoreCase(const char* text) const;

  const std::string& str() const { return data_; }
  std::string& str() { return data_; }

  // The process's only counters outside main: every String is made on a StringBuffer,
  // anywhere and with nothing at hand to count into, and the status page shows both.
  // Handing a counter down would reach every construction of a String.

  /// Every StringBuffer ever constructed.
  static std::atomic<int> created;
  /// Constructed minus destroyed.
  static std::atomic<int> existing;

 private:
  void count();
  std::string data_;
};

/// A byte string with value semantics. Messages are built by concatenation starting at
/// `emptyString`: `emptyString + "Cannot open " + path + 12 + 'x'` yields a new temporary
/// String and never changes `emptyString`.
class String : public Object {
 public:
  String() = default;
  /// A null text yields "<null>".
  String(const char* text);  // NOLINT: implicit by design, texts convert freely
  String(std::string_view text);  // NOLINT
  String(const std::string& text) : String(std::string_view(text)) {}  // NOLINT
  explicit String(const StringBuffer& buffer) : buffer_(buffer) {}
  String(const String& other) = default;
  String(String&& other) noexcept = default;
  String& operator=(const String& other);
  String& operator=(String&& other) noexcept = default;
  String& operator=(const char* text);
  ~String() override = default;

  bool instanceOf(const char* className) const override;
  String toString() const override { return String(buffer_); }

  /// A NUL-terminated view, valid until this String changes or dies.
  const char* toCString() const { return buffer_.str().c_str(); }
  const char* c_str() const { return buffer_.str().c_str(); }
  const std::string& str() const { return buffer_.str(); }
  std::string_view view() const { return buffer_.str(); }

  int length() const { return buffer_.length(); }
  bool empty() const { return buffer_.length() == 0; }
  char charAt(int index) const { return buffer_.charAt(index); }
  int indexOf(const char* text, int start = 0) const { return buffer_.indexOf(text, start); }
  int indexOf(char c, int start = 0) const;
  int lastIndexOf(const char* text) const { return buffer_.lastIndexOf(text); }
  bool startsWith(const char* text) const { return buffer_.startsWith(text); }
  bool endsWith(const char* text) const { return buffer_.endsWith(text); }
  bool equals(const char* text) const { return buffer_.equals(text); }
  bool equals(const String& other) const { return buffer_.str() == other.buffer_.str(); }
  bool equalsIgnoreCase(const char* text) const { return buffer_.equalsIgnoreCase(text); }
  /// Case-insensitive comparison (POSIX locale): negative, zero or positive.
  int compareIgnoreCase(const char* text) const;
  String substring(int begin) const { return String(buffer_.substring(begin, length())); }
  String substring(int begin, int end) const { return String(buffer_.substring(begin, end)); }

  /// Replaces every occurrence of `pattern` (not empty) by `replacement`; the search goes on
  /// after each inserted replacement, so a replacement holding the pattern is not expanded
  /// again. Returns the number of replacements.
  int replaceAll(std::string_view pattern, std::string_view replacement);

  /// True on strings that a concatenation made.
  bool isTmp() const { return isTmp_; }
  /// Releases a temporary (it becomes empty). A String that is not a temporary is left alone.
  static void free(String& s);

  bool operator==(const String& other) const { return buffer_.str() == other.buffer_.str(); }
  bool operator==(const char* text) const { return buffer_.equals(text); }

  // Concatenation. The left operand is never changed unless it is itself a temporary
  // (an rvalue), which is then extended in place.
  friend String operator+(const String& left, const char* right);
  friend String operator+(const String& left, const String& right);
  friend String operator+(const String& left, const std::string& right);
  friend String operator+(const String& left, int right);
  friend String operator+(const String& left, char right);
  friend String operator+(String&& left, const char* right);
  friend String operator+(String&& left, const String& right);
  friend String operator+(String&& left, const std::string& right);
  friend String operator+(String&& left, int right);
  friend String operator+(String&& left, char right);

 private:
  String& appendText(std::string_view text);
  StringBuffer buffer_;
  bool isTmp_ = false;
};

/// The start of every concatenation; never modified.
extern const String emptyString;

/// `value` in decimal, with leading zeros up to `width` digits ("07" for 7 and 2); a
/// negative value keeps its sign in front of the zeros.
String formatNumber(long long value, int width);

/// A signed 32-bit value object.
class Integer : public Object {
 public:
  explicit Integer(int32_t v) : value(v) {}
  bool instanceOf(const char* className) const override;
  String toString() const override;
  int32_t value;
};

/// A flag value object.
class Boolean : public Object {
 public:
  explicit Boolean(bool v) : value(v) {}
  bool instanceOf(const char* className) const override;
  String toString() const override { return String(value ? "true" : "false"); }
  bool value;
};
