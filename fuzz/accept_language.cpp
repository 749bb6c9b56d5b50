// Language ranges of an Accept-Language header, each added the way the request parser adds
// them (the header's words split at commas and blanks). The list stays ranked and bounded.
#include <cstdlib>
#include <string>

#include "core/Log.h"
#include "web/AcceptLanguage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  AcceptLanguage languages;
  Log log;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(", ", start);
    if (end == std::string::npos) end = text.size();
    languages.add(log, String(std::string_view(text).substr(start, end - start)));
    start = end + 1;
  }
  if (languages.count < 0 || languages.count > AcceptLanguage::kMaxEntries) std::abort();
  for (int i = 1; i < languages.count; ++i) {
    if (languages.entries[static_cast<size_t>(i - 1)].quality <
        languages.entries[static_cast<size_t>(i)].quality) {
      std::abort();
    }
  }
  return 0;
}
