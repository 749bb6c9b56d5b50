#include "web/HTTPTokenizer.h"

#include <string>

#include "core/SocketInputStream.h"

int HTTPTokenizer::next() {
  token_.clear();
  // Every character is read under a one-byte mark so that it can be handed back.
  for (;;) {
    stream_.mark(1);
    int c = stream_.read();
    if (c < 0) return kEndOfInput;
    if (c == '\n') return kEndOfLine;
    if (c == '\r') {
      stream_.mark(1);
      if (stream_.read() != '\n') stream_.reset();
      return kEndOfLine;
    }
    if (c > ' ') {
      stream_.reset();
      break;
    }
  }
  std::string& word = token_;
  while (static_cast<int>(word.size()) < kMaxWordLength) {
    stream_.mark(1);
    int c = stream_.read();
    if (c < 0) {
      word.clear();
      return kEndOfInput;
    }
    if (c == ':' || c == ',') {
      if (word.empty()) {
        word += static_cast<char>(c);
      } else {
        stream_.reset();
      }
      break;
    }
    if (c <= ' ') {
      stream_.reset();
      break;
    }
    word += static_cast<char>(c);
  }
  return kWord;
}
