#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Log.h"
#include "web/AcceptLanguage.h"

namespace {

/// The entries as "ll 100" or "ll-CC 100", best first.
std::string ranking(const AcceptLanguage& al) {
  std::string s;
  for (int i = 0; i < al.count; ++i) {
    const AcceptLanguage::Entry& e = al.entries[static_cast<size_t>(i)];
    if (!s.empty()) s += ", ";
    s += e.language;
    if (AcceptLanguage::hasCountry(e)) s += std::string("-") + e.country;
    s += " " + std::to_string(e.quality);
  }
  return s;
}

TEST(AcceptLanguage, RanksRangesByQuality) {
  const struct {
    std::vector<const char*> tokens;
    const char* expected;
  } cases[] = {
      {{"de-de", "en;q=0.5", "fr;q=0.8"}, "de-DE 100, fr 80, en 50"},
      {{"x-klingon", "*", "en"}, "en 100"},
      {{"en;q=0"}, "en 0"},
      {{"en;q=0.0"}, "en 0"},
      // A blank after ';' splits the range: "en;" keeps 100 and "q=0.5" is no language.
      {{"en;", "q=0.5"}, "en 100"},
      {{"fr_CA;q=0.85"}, "fr-CA 85"},
      {{"EN-gb", "Pt-Br;q=0.7"}, "en-GB 100, pt-BR 70"},
      {{"de;q=1", "en;q=1.0", "nl;q=1.000"}, "de 100, en 100, nl 100"},
      {{"en;q=0.123"}, "en 12"},
      {{"en;q=.5"}, "en 50"},
      {{"en;Q=0.5"}, "en 100"},
      // Equal quality keeps the order of arrival.
      {{"it;q=0.3", "es;q=0.6", "pt;q=0.6", "ja"}, "ja 100, es 60, pt 60, it 30"},
      // Too short, no letters, a bad country: ignored. "de-x" and "en-" are too short for a
      // country and keep only the language.
      {{"d", "e1", "1e", "de-1x", "de-x", "en-"}, "de 100, en 100"},
      {{"de-CH-1996"}, "de-CH 100"},
      {{}, ""},
  };
  Log log;
  for (const auto& c : cases) {
    AcceptLanguage al;
    std::string input;
    for (const char* t : c.tokens) {
      input += std::string(t) + " ";
      al.add(log, t);
    }
    SCOPED_TRACE(input);
    EXPECT_EQ(ranking(al), c.expected);
  }
}

TEST(AcceptLanguage, TwentyFirstRangeIsIgnoredWhateverItsQuality) {
  Log log;
  AcceptLanguage al;
  for (int i = 0; i < AcceptLanguage::kMaxEntries; ++i) {
    char range[] = {'a', static_cast<char>('a' + i), ';', 'q', '=', '0', '.', '1', '\0'};
    al.add(log, range);
  }
  al.add(log, "zz");
  EXPECT_EQ(al.count, 20);
  EXPECT_STREQ(al.entries[0].language, "aa");
  EXPECT_STREQ(al.entries[19].language, "at");
  for (int i = 0; i < al.count; ++i) EXPECT_EQ(al.entries[static_cast<size_t>(i)].quality, 10);
}

}  // namespace
