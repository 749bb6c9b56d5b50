/*
 * Checks the string type and its buffer: concatenation, temporaries, bounds errors, searching and
 * editing, along with the small value objects and the cutting of exception texts. Concatenation
 * yields strings marked as temporary, and String::free acts on that mark. The buffer class also
 * keeps global counts of buffers built and alive, which are compared with values taken at the
 * start of the test because other code changes them too.
 */
#include "core/String.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/Exception.h"

TEST(String, ConcatenationBuildsOneTemporaryAndLeavesEmptyStringAlone) {
  String other("xyz");
  // The number joins as digits and 'b' as a character, giving a12bxyz. The shared emptyString must
  // come out unchanged, since other concatenations start from it.
  String s = emptyString + "a" + 12 + 'b' + other;
  EXPECT_EQ(s.str(), "a12bxyz");
  EXPECT_TRUE(s.isTmp());
  EXPECT_EQ(emptyString.length(), 0);
  EXPECT_EQ((emptyString + -7).str(), "-7");
  EXPECT_EQ((emptyString + 0).str(), "0");
  // The cast selects the overload for C strings; a null pointer turns into visible text.
  EXPECT_EQ((emptyString + static_cast<const char*>(nullptr)).str(), "<null>");
  EXPECT_EQ(String(static_cast<const char*>(nullptr)).str(), "<null>");
  // A named String on the left is copied, not changed.
  String base("base");
  String joined = base + "-x";
  EXPECT_EQ(base.str(), "base");
  EXPECT_EQ(joined.str(), "base-x");
}

TEST(String, FreeReleasesTemporariesAndLeavesOthersAlone) {
  String tmp = emptyString + "temp";
  // Only a string marked as temporary is emptied, and it loses the mark; a named one keeps its
  // text.
  String::free(tmp);
  EXPECT_EQ(tmp.length(), 0);
  EXPECT_FALSE(tmp.isTmp());

  String named("keep me");
  String::free(named);
  EXPECT_EQ(named.str(), "keep me");
}

TEST(String, BoundsErrorsNameIndexAndLength) {
  String abc("abc");
  try {
    // Valid indexes run from 0 to 2, so the length itself is already out of range.
    abc.charAt(3);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "StringBuffer::charAt: index = 3, len = 3");
  }
  try {
    abc.substring(2, 1);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "StringBuffer::substring: beginIndex = 2, endIndex = 1, len = 3");
  }
  StringBuffer buf("ab");
  EXPECT_THROW(buf.setCharAt(-1, 'x'), Exception);
  EXPECT_EQ(abc.substring(1).str(), "bc");
}

TEST(String, SearchesAndComparisons) {
  String s("Hello World");
  EXPECT_EQ(s.indexOf("o"), 4);
  // The start position is included in the search: from 5 on, the o at 4 is passed over and the one
  // at 7 found.
  EXPECT_EQ(s.indexOf("o", 5), 7);
  EXPECT_EQ(s.lastIndexOf("o"), 7);
  EXPECT_EQ(s.indexOf("zz"), -1);
  EXPECT_TRUE(s.startsWith("Hell"));
  EXPECT_TRUE(s.endsWith("rld"));
  EXPECT_TRUE(s.equalsIgnoreCase("hello world"));
  EXPECT_FALSE(s.equalsIgnoreCase("hello worl"));
  EXPECT_EQ(s.compareIgnoreCase("HELLO WORLD"), 0);
  // Without regard to case, c sorts before D. Comparing the bytes would give the opposite, as 'a'
  // is 97 and 'A' is 65.
  EXPECT_LT(String("abc").compareIgnoreCase("ABD"), 0);

  StringBuffer b("ace");
  // Positions refer to the text as changed so far: ace becomes abce, then abcde, then -12abcde.
  b.insert(1, 'b');
  b.insert(3, "d");
  b.insert(0, -12);
  EXPECT_EQ(b.str(), "-12abcde");
  b.remove(0, 3);
  EXPECT_EQ(b.str(), "abcde");
}

TEST(String, ValueObjectsAnswerTheirClassNames) {
  Integer i(42);
  Boolean b(false);
  String s("x");
  EXPECT_TRUE(i.instanceOf("Integer"));
  EXPECT_TRUE(i.instanceOf("Object"));
  // Class names are compared with regard to case.
  EXPECT_FALSE(i.instanceOf("integer"));
  EXPECT_TRUE(b.instanceOf("Boolean"));
  EXPECT_FALSE(b.instanceOf("String"));
  EXPECT_TRUE(s.instanceOf("String"));
  EXPECT_EQ(i.toString().str(), "42");
  EXPECT_EQ(b.toString().str(), "false");
}

TEST(StringBuffer, CountsEveryBufferBuiltAndThoseAlive) {
  int existing0 = StringBuffer::existing.load();
  int created0 = StringBuffer::created.load();
  {
    std::vector<std::unique_ptr<StringBuffer>> held;
    for (int i = 0; i < 100; ++i) held.push_back(std::make_unique<StringBuffer>(0));
    StringBuffer copy(*held.front());
    StringBuffer moved(std::move(copy));
    // 100 held buffers, the copy and the moved one make 102. The moved-from copy is alive until
    // the block ends, so it counts below as well. Growth of the vector moves pointers only and
    // builds no buffer.
    EXPECT_EQ(StringBuffer::created.load(), created0 + 102);
    EXPECT_EQ(StringBuffer::existing.load(), existing0 + 102);
  }
  // Assignment builds no buffer; the destroyed ones are no longer counted as alive.
  StringBuffer a("a");
  StringBuffer b("b");
  a = b;
  // a and b add two to the 102 built before, and they are the only ones of this test still alive.
  EXPECT_EQ(StringBuffer::created.load(), created0 + 104);
  EXPECT_EQ(StringBuffer::existing.load(), existing0 + 2);
}

TEST(Exception, MessageAndHintAreCutAt4096Bytes) {
  std::string longText(5000, 'x');
  Exception e("%s", longText.c_str());
  // The limit of 4096 bytes includes the terminating null, which leaves 4095 characters.
  EXPECT_EQ(e.message.length(), 4095);
  e.setHint("try <b>%d</b>", 3);
  EXPECT_EQ(e.hint.str(), "try <b>3</b>");
  Exception verbatim(String("100% sure"));
  EXPECT_EQ(verbatim.message.str(), "100% sure");
}
