/*
 * Turns the lines of a server's listing into entries and the entries into a sorted table, and
 * takes paths of the export directory apart. parseExportLine decodes a name once, so exportsText
 * sorts by the real names and passes them through visible only when it builds a row. The path
 * helpers drop trailing slashes first, so music and music/ give the same result.
 */
#include "client/Exports.h"

#include <algorithm>
#include <cstdlib>

#include "client/Messages.h"
#include "client/StatusText.h"
#include "client/Visible.h"
#include "client/WireName.h"

namespace {

// A lone "/" stays as it is, since it names the top directory.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::optional<ExportEntry> parseExportLine(const std::string& line) {
  if (line.size() < 4 || (line[0] != 'd' && line[0] != 'f') || line[1] != ' ') return std::nullopt;
  char* end = nullptr;
  const unsigned long long size = std::strtoull(line.c_str() + 2, &end, 10);
  if (end == line.c_str() + 2 || *end != ' ') return std::nullopt;
  std::string rest(end + 1);
  ExportEntry entry;
  entry.directory = line[0] == 'd';
  entry.size = size;
  // An encoded name holds no blank: what follows one is the audio suffix.
  const size_t blank = rest.find(' ');
  // Decoded only after the split, as a decoded name may hold a blank itself: "f 4096000 a%20b.mp3
  // MP3 215" gives the name "a b.mp3", the kind MP3 and 215 seconds.
  entry.name = decodeName(rest.substr(0, blank));
  if (blank != std::string::npos) {
    const std::string suffix = rest.substr(blank + 1);
    const size_t space = suffix.find(' ');
    entry.audioKind = suffix.substr(0, space);
    if (space != std::string::npos) entry.seconds = std::atoll(suffix.c_str() + space + 1);
  }
  if (entry.name.empty()) return std::nullopt;
  return entry;
}

std::string listedDirectory(const std::string& path) {
  const std::string p = withoutTrailingSlashes(path);
  return p.empty() ? "/" : p;
}

std::string exportedName(const std::string& path) {
  std::string p = withoutTrailingSlashes(path);
  const size_t slash = p.rfind('/');
  // For "/" nothing follows the slash, and the name is empty.
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string exportParent(const std::string& path) {
  const std::string p = withoutTrailingSlashes(path);
  const size_t slash = p.rfind('/');
  // In /music the only slash is at 0, where the substr below would give an empty string instead of
  // the top.
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

std::string exportsText(const std::string& heading, std::vector<ExportEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const ExportEntry& a, const ExportEntry& b) { return a.name < b.name; });
  TextTable table{heading, {"name", "size"}, {}};
  for (const ExportEntry& entry : entries) {
    std::string size = entry.directory ? "" : megabytes(entry.size) + " MB";
    if (!entry.audioKind.empty()) {
      char time[64];
      // 215 seconds become 3:35, and 185 become 3:05 through the zero padding.
      std::snprintf(time, sizeof time, ", %s %lld:%02lld", entry.audioKind.c_str(),
                    static_cast<long long>(entry.seconds / 60),
                    static_cast<long long>(entry.seconds % 60));
      size += time;
    }
    table.rows.push_back({visible(entry.name) + (entry.directory ? "/" : ""), size});
  }
  return tableText(table);
}
