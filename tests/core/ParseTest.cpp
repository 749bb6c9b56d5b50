/*
 * Runs the integer and boolean parsers over tables of accepted and refused texts, and checks the
 * exact message of each refusal.
 */
#include "core/Parse.h"

#include <gtest/gtest.h>

#include "core/Exception.h"

TEST(Parse, IntegerTable) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{" 42", 42}, {"-5", -5}, {"", 0}, {"   ", 0}, {"-", 0}, {"007", 7},
               {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}};
  // Blanks alone, an empty text and a lone minus sign count as 0 and are no errors.
  for (const auto& c : cases) EXPECT_EQ(parseInt(c.text), c.value) << "<" << c.text << ">";

  // Blanks may lead but not follow. 2147483648 is one above the largest 32-bit value, and the
  // twenty nines exceed even 64 bits.
  for (const char* bad : {"42 ", "+1", "4x", "1.5", "2147483648", "99999999999999999999"}) {
    try {
      parseInt(bad);
      ADD_FAILURE() << "accepted <" << bad << ">";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message.str(), std::string("invalid integer <") + bad + ">");
    }
  }
}

TEST(Parse, BooleanTable) {
  struct Case {
    const char* text;
    bool value;
  } cases[] = {{" On\t", true}, {"1", true}, {"TRUE", true}, {"on", true},
               {"FALSE", false}, {"0", false}, {"\toff ", false}};
  // Unlike integers, booleans may have white space on both sides, and an empty text is refused.
  for (const auto& c : cases) EXPECT_EQ(parseBoolean(c.text), c.value) << c.text;
  for (const char* bad : {"yes", "", "o n", "2"}) {
    try {
      parseBoolean(bad);
      ADD_FAILURE() << "accepted <" << bad << ">";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message.str(), "invalid boolean");
    }
  }
}
