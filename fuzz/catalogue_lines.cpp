// The lines a server answers to the catalogue's commands (listDiscs, findFiles, findDisc,
// getDiscManifest), as kiln reads and shows them: whatever the server sends, nothing kiln
// prints of it may steer the terminal.
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "client/Catalogue.h"

namespace {

void mustBeInert(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<DiscEntry> discs;
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(start, end - start);
    start = end + 1;
    decodeName(line);
    createdText(line);
    if (std::optional<DiscEntry> d = parseDiscLine(line)) {
      discs.push_back(*d);
      continue;
    }
    if (std::optional<ManifestItem> item = parseManifestLine(line); item && !discs.empty()) {
      mustBeInert(foundLine(discs.back(), item->path, discs.back().server));
    }
  }
  std::string table = discsTable(discs, true);
  std::erase(table, '\n');
  mustBeInert(table);
  return 0;
}
