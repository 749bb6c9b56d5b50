#include "core/JobResult.h"

#include <string_view>

JobResult JobResult::fromText(const String& text) {
  std::string_view word = text.view();
  while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.remove_suffix(1);
  const bool ok =
      word.size() == 2 && (word[0] == 'O' || word[0] == 'o') && (word[1] == 'K' || word[1] == 'k');
  return JobResult(ok, text);
}
