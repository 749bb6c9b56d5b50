// Language variants of the web root's files and the message catalogues of the pages.
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/Exception.h"
#include "web/AcceptLanguage.h"
#include "web/HTTPServer.h"
#include "web/PageCache.h"
#include "web/Status.h"

namespace {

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

// Whether a catalogue's index can answer for `key`. lookUp matches a line by its beginning, so the
// key "a=b" fits the line "a=b=c", which the index files under "a". Such keys, the empty key and
// keys ending in a blank need the line by line search.
bool indexable(std::string_view key) {
  return !key.empty() && key.find('=') == std::string_view::npos && key.back() != ' ' &&
         key.back() != '\t';
}

}  // namespace

// Tries the path with each language's suffix in the reader's order, then the plain path. For
// "/w/index.html" and the list de_CH, en the order is index_de_CH.html, index_en.html, index.html.
// Returns nullptr when no candidate is accepted.
std::shared_ptr<const CachedFile> HTTPServer::localizedFile(PageCache& cache,
                                                            const AcceptLanguage& languages,
                                                            const String& path,
                                                            const Status* status) {
  // Only a '.' in the last component starts the extension: "/etc/kiln.d/head" has none.
  const std::string& p = path.str();
  size_t slash = p.rfind('/');
  size_t dot = p.rfind('.');
  // Without such a dot the extension is empty and the suffix goes at the end of the name.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = p.size();
  const std::string base = p.substr(0, dot);
  const std::string extension = p.substr(dot);

  // Only the candidate that is there is checked: one resolution per page, not one per
  // language.
  auto candidate = [&](const std::string& name) -> std::shared_ptr<const CachedFile> {
    std::shared_ptr<const CachedFile> file = cache.file(name);
    // A refused file counts as absent, so the search goes on with the next name. A null `status`
    // skips this check.
    if (file && status != nullptr && isDaemonFile(*status, String(name))) return nullptr;
    return file;
  };
  for (int i = 0; i < languages.count; ++i) {
    const AcceptLanguage::Entry& entry = languages.entries[static_cast<size_t>(i)];
    if (auto file = candidate(base + suffixOf(entry) + extension)) return file;
    // The plain file is the English one.
    const bool english = entry.language[0] == 'e' && entry.language[1] == 'n';
    // Only "en" without a country stops at the plain file here; en_US goes on to the entries
    // ranked below it.
    if (english && !AcceptLanguage::hasCountry(entry)) {
      if (auto file = candidate(p)) return file;
    }
  }
  return candidate(p);
}

// Uses a cache of its own for this one call, and turns the nullptr of a failed search into an
// exception.
String HTTPServer::readLocalizedFile(const AcceptLanguage& languages, const String& path) {
  PageCache once;
  std::shared_ptr<const CachedFile> file = localizedFile(once, languages, path);
  if (!file) throw Exception(emptyString + "Cannot open " + path);
  return String(file->text);
}

// Scans line by line for the key, optional blanks and '=', and takes the first match. On a miss
// `value` keeps its old contents, so callers must go by the result.
bool HTTPServer::lookUp(std::string_view text, std::string_view key, std::string& value) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // For a last line without a line feed this lies past the end of the text, which ends the loop.
    size_t next = end + 1;
    if (line.substr(0, key.size()) == key) {
      size_t p = key.size();
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
      // The beginning alone is not enough: the key "size" also begins the line "sizes=3", which
      // fails here because an 's' follows instead of '='.
      if (p < line.size() && line[p] == '=') {
        ++p;
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
        // The value, from here through its continuation lines.
        value.clear();
        // Reading goes on in the whole text instead of `line`, because a continued value runs past
        // the end of its first line.
        size_t q = at + p;
        while (q < text.size() && text[q] != '\n') {
          char c = text[q++];
          // A backslash before LF or CR LF joins the next line on; before another character it
          // yields that character, so a doubled backslash gives one. As the very last character of
          // the text it is kept.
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

// Collects the catalogues in the order they are to be searched. Unlike localizedFile, an English
// entry with a country also falls back to the plain file: en_US, de gives the plain catalogue
// before the German one when no messages_en_US exists.
std::vector<std::shared_ptr<const CachedFile>> HTTPServer::catalogueFiles(
    PageCache& cache, const String& webRoot, const AcceptLanguage& languages) {
  std::vector<std::shared_ptr<const CachedFile>> catalogues;
  const std::string plain = webRoot.str() + "/messages";
  for (int i = 0; i < languages.count; ++i) {
    const AcceptLanguage::Entry& entry = languages.entries[static_cast<size_t>(i)];
    if (auto file = cache.file(plain + suffixOf(entry), true)) {
      catalogues.push_back(std::move(file));
    } else if (entry.language[0] == 'e' && entry.language[1] == 'n') {
      // The plain catalogue is the English one: a reader who prefers English gets it
      // before the catalogues of the languages ranked below.
      if (auto english = cache.file(plain, true)) catalogues.push_back(std::move(english));
    }
  }
  // The last resort for every reader. It may be in the list already through an English entry; the
  // repeat changes no result, since the first hit wins.
  if (auto file = cache.file(plain, true)) catalogues.push_back(std::move(file));
  return catalogues;
}

std::vector<std::string> HTTPServer::loadCatalogues(const String& webRoot,
                                                    const AcceptLanguage& languages) {
  PageCache once;
  std::vector<std::string> catalogues;
  for (const auto& file : catalogueFiles(once, webRoot, languages)) catalogues.push_back(file->text);
  return catalogues;
}

void HTTPServer::translate(const String& webRoot, const AcceptLanguage& languages,
                           String& page) {
  PageCache once;
  translate(catalogueFiles(once, webRoot, languages), page);
}

void HTTPServer::translate(const std::vector<std::string>& catalogues, String& page) {
  if (page.indexOf("<i18n>") < 0) return;
  std::vector<std::shared_ptr<const CachedFile>> indexed;
  for (const std::string& catalogue : catalogues) {
    auto file = std::make_shared<CachedFile>();
    file->text = catalogue;
    // The index holds views into file->text, so the text must be in place first and stay
    // unchanged. Moving the shared pointer afterwards leaves the file where it is.
    file->index = indexCatalogue(file->text);
    indexed.push_back(std::move(file));
  }
  translate(indexed, page);
}

void HTTPServer::translate(const std::vector<std::shared_ptr<const CachedFile>>& catalogues,
                           String& page) {
  if (page.indexOf("<i18n>") < 0) return;
  static constexpr std::string_view kOpen = "<i18n>";
  static constexpr std::string_view kClose = "</i18n>";
  // One pass that copies the page into `out`: a page of many texts is not shifted once per
  // text. A text that brings in a marker is read again, as if it had stood in the page.
  std::string in = page.str();
  std::string out;
  out.reserve(in.size() + in.size() / 4);
  size_t from = 0;
  std::string value;
  // The limit ends the loop even when a text brings in its own marker again and again. Whatever is
  // left then goes out with its markers unreplaced.
  for (int n = 0; n < kMaxTranslations; ++n) {
    size_t open = in.find(kOpen, from);
    if (open == std::string::npos) break;
    out.append(in, from, open - from);
    const size_t keyStart = open + kOpen.size();
    const size_t close = in.find(kClose, keyStart);
    // Set before the check for the closing marker: if that is missing, the opening marker is
    // dropped and the rest of the page is copied as it stands.
    from = keyStart;
    if (close == std::string::npos) break;
    const std::string key = in.substr(keyStart, close - keyStart);
    from = close + kClose.size();
    const bool direct = indexable(key);
    bool found = false;
    for (size_t c = 0; c < catalogues.size() && !found; ++c) {
      std::string_view text = catalogues[c]->text;
      if (direct) {
        const CatalogueIndex& index = catalogues[c]->index;
        auto line = index.find(key);
        if (line == index.end()) continue;
        // The text now begins at the key's own line, so lookUp matches at once instead of scanning
        // the catalogue.
        text.remove_prefix(line->second);
      }
      found = lookUp(text, key, value);
    }
    // A key that no catalogue knows is shown itself.
    const std::string& replacement = found ? value : key;
    // The replacement is put in front of the unread rest and scanning restarts there; what is
    // already in `out` is not read again.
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
