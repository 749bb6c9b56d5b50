// Language variants of the web root's files and the message catalogues of the pages.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "core/Exception.h"
#include "web/AcceptLanguage.h"
#include "web/HTTPServer.h"

namespace {

bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool readWhole(const std::string& path, std::string& text) {
  if (!isFile(path)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return true;
}

// "_ll" or "_ll_CC" for an entry of the language list.
std::string suffixOf(const AcceptLanguage::Entry& entry) {
  std::string suffix = "_";
  suffix.append(entry.language, 2);
  if (AcceptLanguage::hasCountry(entry)) {
    suffix += '_';
    suffix.append(entry.country, 2);
  }
  return suffix;
}

// Where the first line of each key begins in a catalogue, for keys without '=' and without
// trailing blanks: for such a key, a line matches exactly when the text before its first '='
// is the key followed by blanks. Other keys are looked up line by line.
using LineIndex = std::unordered_map<std::string_view, size_t>;

LineIndex indexLines(std::string_view text) {
  LineIndex index;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    size_t equals = line.find('=');
    if (equals != std::string_view::npos) {
      std::string_view key = line.substr(0, equals);
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
      if (!key.empty()) index.emplace(key, at);
    }
    at = end + 1;
  }
  return index;
}

bool indexable(std::string_view key) {
  return !key.empty() && key.find('=') == std::string_view::npos && key.back() != ' ' &&
         key.back() != '\t';
}

}  // namespace

String HTTPServer::readLocalizedFile(const AcceptLanguage& languages, const String& path) {
  // Only a '.' in the last component starts the extension: "/etc/kiln.d/head" has none.
  const std::string& p = path.str();
  size_t slash = p.rfind('/');
  size_t dot = p.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = p.size();
  const std::string base = p.substr(0, dot);
  const std::string extension = p.substr(dot);

  std::string text;
  for (int i = 0; i < languages.count; ++i) {
    const AcceptLanguage::Entry& entry = languages.entries[static_cast<size_t>(i)];
    if (readWhole(base + suffixOf(entry) + extension, text)) return String(text);
    // The plain file is the English one.
    const bool english = entry.language[0] == 'e' && entry.language[1] == 'n';
    if (english && !AcceptLanguage::hasCountry(entry) && readWhole(p, text)) return String(text);
  }
  if (!readWhole(p, text)) throw Exception(emptyString + "Cannot open " + path);
  return String(text);
}

bool HTTPServer::lookUp(std::string_view text, std::string_view key, std::string& value) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    size_t next = end + 1;
    if (line.substr(0, key.size()) == key) {
      size_t p = key.size();
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
      if (p < line.size() && line[p] == '=') {
        ++p;
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
        // The value, from here through its continuation lines.
        value.clear();
        size_t q = at + p;
        while (q < text.size() && text[q] != '\n') {
          char c = text[q++];
          if (c == '\\' && q < text.size()) {
            c = text[q++];
            if (c == '\n') continue;
            if (c == '\r' && q < text.size() && text[q] == '\n') {
              ++q;
              continue;
            }
          } else if (c == '\r' && (q == text.size() || text[q] == '\n')) {
            continue;
          }
          value += c;
        }
        return true;
      }
    }
    at = next;
  }
  return false;
}

std::vector<std::string> HTTPServer::loadCatalogues(const String& webRoot,
                                                    const AcceptLanguage& languages) {
  std::vector<std::string> catalogues;
  std::string text;
  const std::string plain = webRoot.str() + "/messages";
  for (int i = 0; i < languages.count; ++i) {
    const AcceptLanguage::Entry& entry = languages.entries[static_cast<size_t>(i)];
    if (readWhole(plain + suffixOf(entry), text)) {
      catalogues.push_back(text);
    } else if (entry.language[0] == 'e' && entry.language[1] == 'n' && readWhole(plain, text)) {
      // The plain catalogue is the English one: a reader who prefers English gets it
      // before the catalogues of the languages ranked below.
      catalogues.push_back(text);
    }
  }
  if (readWhole(plain, text)) catalogues.push_back(text);
  return catalogues;
}

void HTTPServer::translate(const String& webRoot, const AcceptLanguage& languages,
                           String& page) {
  translate(loadCatalogues(webRoot, languages), page);
}

void HTTPServer::translate(const std::vector<std::string>& catalogues, String& page) {
  if (page.indexOf("<i18n>") < 0) return;
  std::vector<LineIndex> indexes;
  for (const std::string& catalogue : catalogues) indexes.push_back(indexLines(catalogue));
  static constexpr std::string_view kOpen = "<i18n>";
  static constexpr std::string_view kClose = "</i18n>";
  // One pass that copies the page into `out`: a page of many texts is not shifted once per
  // text. A text that brings in a marker is read again, as if it had stood in the page.
  std::string in = page.str();
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  size_t from = 0;
  std::string value;
  for (int n = 0; n < kMaxTranslations; ++n) {
    size_t open = in.find(kOpen, from);
    if (open == std::string::npos) break;
    out.append(in, from, open - from);
    const size_t keyStart = open + kOpen.size();
    const size_t close = in.find(kClose, keyStart);
    from = keyStart;
    if (close == std::string::npos) break;
    const std::string key = in.substr(keyStart, close - keyStart);
    from = close + kClose.size();
    const bool direct = indexable(key);
    bool found = false;
    for (size_t c = 0; c < catalogues.size() && !found; ++c) {
      std::string_view text = catalogues[c];
      if (direct) {
        auto line = indexes[c].find(key);
        if (line == indexes[c].end()) continue;
        text.remove_prefix(line->second);
      }
      found = lookUp(text, key, value);
    }
    const std::string& replacement = found ? value : key;
    if (replacement.find(kOpen) != std::string::npos) {
      in = replacement + in.substr(from);
      from = 0;
    } else {
      out += replacement;
    }
  }
  out.append(in, from, std::string::npos);
  page = String(out);
}
