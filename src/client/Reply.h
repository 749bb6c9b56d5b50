// What the server answered to one command, or to the connection as its greeting.
#pragma once

#include <string>
#include <vector>

/// One final reply with the informational lines that came before it.
struct Reply {
  /// True for a final "OK" line, false for "ERR".
  bool ok = false;
  /// The text of the final line after "OK " or "ERR " (may be empty).
  std::string text;
  /// The informational lines before it, whole ("INFO ...", "HINT ...", "CDRECORD ...").
  std::vector<std::string> lines;
};
