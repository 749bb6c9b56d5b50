// Splits an HTTP request into words and line ends.
#pragma once

#include <string>

class SocketInputStream;

/// Reads tokens from a connection's stream, pushing back the character that ends a word so
/// that the next token starts with it. ':' and ',' are always words of their own.
class HTTPTokenizer {
 public:
  /// Token kinds returned by `next`.
  static constexpr int kEndOfInput = 0;
  static constexpr int kEndOfLine = 1;
  static constexpr int kWord = 3;
  /// Longest word; the characters after it start the next token.
  static constexpr int kMaxWordLength = 1024;

  /// Reads `stream` (not owned, must outlive the tokenizer).
  explicit HTTPTokenizer(SocketInputStream& stream) : stream_(stream) {}

  /// The next token's kind. End of line is LF, CR or CR LF; other characters of code 32 or
  /// less separate words. End of input inside a word drops the partial word.
  int next();
  /// The text of the last word (empty after other kinds).
  const std::string& token() const { return token_; }

 private:
  SocketInputStream& stream_;
  std::string token_;
};
