/*
 * Turns the ranges of an Accept-Language header into a list sorted by quality, then picks the page
 * language from it. add parses and inserts one range at a time, so the list is in order after
 * every call; getLanguage walks it from the front and keeps the first entry that has a message
 * file in language and country. Ranges have to be added before getLanguage first succeeds, because
 * its answer is fixed from then on.
 */
#include "web/AcceptLanguage.h"

#include "config/File.h"
#include "core/Log.h"

namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

void AcceptLanguage::add(Log& log, const String& token) {
  const std::string& t = token.str();
  const size_t len = t.size();
  if (count >= kMaxEntries || len < 2) return;
  if (!isLetter(t[0]) || !isLetter(t[1])) return;

  Entry entry;
  entry.language[0] = lower(t[0]);
  entry.language[1] = lower(t[1]);
  size_t pos = 2;
  if (len > 4 && (t[2] == '-' || t[2] == '_')) {
    if (!isLetter(t[3]) || !isLetter(t[4])) return;
    entry.country[0] = upper(t[3]);
    entry.country[1] = upper(t[4]);
    pos = 5;
  }

  // Two decimals of the q-value are significant; "q=0", "q=00" and "q=0." mean "not wanted".
  entry.quality = 100;
  if (pos + 2 < len && t[pos] == ';' && t[pos + 1] == 'q' && t[pos + 2] == '=') {
    size_t p = pos + 3;
    bool zeros = false;
    // Leading zeros are skipped to reach the decimal point: "q=0.85" gives 80 + 5 = 85, while
    // "q=1" matches neither branch below and keeps 100.
    while (p < len && t[p] == '0') {
      ++p;
      zeros = true;
    }
    if (p + 1 < len && t[p] == '.' && isDigit(t[p + 1])) {
      entry.quality = 10 * (t[p + 1] - '0');
      if (p + 2 < len && isDigit(t[p + 2])) entry.quality += t[p + 2] - '0';
    } else if (zeros) {
      entry.quality = 0;
    }
  }

  // Equal qualities keep the order in which they came: a new 80 joining 100, 80, 50 goes to index
  // 2, and the 50 moves to index 3.
  int at = 0;
  while (at < count && entries[static_cast<size_t>(at)].quality >= entry.quality) ++at;
  for (int i = count; i > at; --i)
    entries[static_cast<size_t>(i)] = entries[static_cast<size_t>(i - 1)];
  entries[static_cast<size_t>(at)] = entry;
  ++count;
  log.debug("AcceptLanguage", "%c%c%c%c %d", entry.language[0], entry.language[1], entry.country[0],
            entry.country[1], entry.quality);
}

String AcceptLanguage::getLanguage(const String& webRoot) {
  if (!language.empty()) return language;
  for (int i = 0; i < count; ++i) {
    const Entry& entry = entries[static_cast<size_t>(i)];
    std::string suffix(entry.language, 2);
    // A range with a country asks only for its own file: "de-DE" looks for Messages_de_DE, not for
    // Messages_de.
    if (hasCountry(entry)) suffix += "_" + std::string(entry.country, 2);
    if (File(emptyString + webRoot + "/Pyrecraft/i18n/Messages_" + suffix + ".properties")
            .exists()) {
      language = String(std::string_view(entry.language, 2));
      country = hasCountry(entry) ? String(std::string_view(entry.country, 2)) : String();
      return language;
    }
  }
  return language;
}
