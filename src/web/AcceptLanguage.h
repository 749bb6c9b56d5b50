// The languages a browser prefers, from its "Accept-Language" header, best first.
#pragma once

#include <array>

#include "core/String.h"

class Log;

/// A ranked list of at most 20 language ranges, plus the language and country that the web
/// server chose for the pages (empty until chosen).
class AcceptLanguage {
 public:
  static constexpr int kMaxEntries = 20;

  /// One language range.
  struct Entry {
    /// Two lower-case letters.
    char language[3] = "";
    /// Two upper-case letters, or two blanks when the range named no country.
    char country[3] = "  ";
    /// 0 to 100; 100 stands for q=1.
    int quality = 0;
  };

  /// Parses one range such as "de-DE", "en;q=0.5" or "fr_CA;q=0.85" and inserts it after all
  /// entries of equal or higher quality. Ranges that do not begin with two letters (such as
  /// "*" or "x-klingon"), a malformed country, and ranges beyond the twentieth are ignored.
  /// Each entry inserted is traced to `log` (debug key "AcceptLanguage").
  void add(Log& log, const String& token);

  /// The page language, chosen at the first call: the language of the first entry for which
  /// the client's catalogue "Pyrecraft/i18n/Messages_ll[_CC].properties" exists below
  /// `webRoot` (its country becomes `country`). Empty when there is none.
  String getLanguage(const String& webRoot);

  /// True when the entry named a country.
  static bool hasCountry(const Entry& entry) { return entry.country[0] != ' '; }

  std::array<Entry, kMaxEntries> entries{};
  /// Entries in use, 0 to 20.
  int count = 0;
  /// The page language, chosen by the web server.
  String language;
  /// The country chosen with it, empty when none.
  String country;
};
