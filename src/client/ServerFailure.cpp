/*
 * Translates between the server's error texts and `ServerFailure` codes, both ways through one
 * table. Only the text that names a copy's number is handled outside it.
 */
#include "client/ServerFailure.h"

#include <cstdio>

namespace {

struct Words {
  const char* text;
  ServerFailure failure;
};

// The server's words, exactly as it sends them ("to big" included).
constexpr Words kWords[] = {
    {"session to big", ServerFailure::SessionTooBig},
    {"medium is not empty", ServerFailure::MediumNotEmpty},
    {"may not fit", ServerFailure::MayNotFit},
    {"disc is closed", ServerFailure::DiscClosed},
    {"disc is not a CD", ServerFailure::NotACD},
    {"disc is not rewritable", ServerFailure::NotRewritable},
    {"disc is not a DVD", ServerFailure::NotADVD},
    {"no disc in the reader", ServerFailure::NoDiscInReader},
    {"disc is not blank", ServerFailure::DiscNotBlank},
    {"unknown cdrecord error", ServerFailure::ToolFailed},
    {"cdrdao failed", ServerFailure::ToolFailed},
    {"growisofs failed", ServerFailure::ToolFailed},
    {"can't make CD-image", ServerFailure::ToolFailed},
};

}  // namespace

ServerFailureText readServerFailure(const std::string& text) {
  for (const Words& w : kWords) {
    if (text == w.text) return {w.failure, 0};
  }
  // "disc for copy N is not blank", N written as the server writes a number.
  int copy = 0;
  // The number is read first, then the whole sentence is rebuilt and compared, since `sscanf`
  // alone would accept "02" or a different ending. "disc for copy 3 is not blank" gives copy 3; 0
  // is refused because it stands for the disc in the writer.
  if (std::sscanf(text.c_str(), "disc for copy %d", &copy) == 1 && copy > 0 &&
      text == "disc for copy " + std::to_string(copy) + " is not blank") {
    return {ServerFailure::DiscNotBlank, copy};
  }
  return {};
}

// The first match wins, so table order matters: `ToolFailed` gives "unknown cdrecord error".
const char* serverWords(ServerFailure failure) {
  for (const Words& w : kWords) {
    if (w.failure == failure) return w.text;
  }
  return "";
}
