/*
 * Checks what the log writes, reading its file back as text through a capture object that serves
 * as the log itself. The tests cover the layout of a record, the escaping of control characters,
 * the level and key filters, the folding of repeated texts, and the opening and reopening of the
 * file. Folding keeps state between calls, so the order of the log calls within a test decides
 * which lines are expected.
 */
#include "core/Log.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace {

// Splits at newlines. A newline at the very end adds no empty piece, so "a\nb\n" gives a and b,
// while a last line without one is kept.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The thread's id as records show it, padded with zeros to five digits: 42 becomes T00042. It
// holds only for records written by the calling thread.
std::string tid() {
  char buf[16];
  std::snprintf(buf, sizeof buf, "T%05d", currentThreadId());
  return buf;
}

}  // namespace

TEST(Log, RecordFormatByteForByte) {
  LogCapture capture(4);
  Log& log = capture;
  log.detail("waiting for %s...", "request");
  log.log(1, emptyString + "two\nlines\n");
  log.debug("anything", "not written at level 4");
  auto got = lines(capture.text());
  ASSERT_EQ(got.size(), 2u) << capture.text();
  // The six digits in front are hours, minutes and seconds without separators; the seconds may
  // start with 6 to admit a leap second.
  std::regex prefix("^[0-2][0-9][0-5][0-9][0-6][0-9] " + tid() + " L4 waiting for request\\.\\.\\.$");
  EXPECT_TRUE(std::regex_match(got[0], prefix)) << got[0];
  // Dropping the six time digits makes the rest comparable as a whole. Both newlines, the final
  // one included, become <br>, so one record stays one line.
  EXPECT_EQ(got[1].substr(6), " " + tid() + " L1 two<br>lines<br>");
}

// Texts from clients reach the log: nothing in a record may drive the reader's terminal.
TEST(Log, ControlCharactersAreEscapedInEveryKindOfRecord) {
  LogCapture capture(9);
  Log& log = capture;
  // The literal is split after \x07 because a hex escape takes in all hex digits that follow, and
  // the b would become part of it. The tab is expected to pass unchanged.
  const std::string hostile = "a\x1B]0;owned\x07" "b\rc\x7F\td\x01";
  const std::string shown = "a\\x1B]0;owned\\x07b\\x0Dc\\x7F\td\\x01";
  log.log(1, emptyString + "1 " + hostile);
  log.info("2 %s", hostile.c_str());
  log.debug("key", "3 %s", hostile.c_str());
  log.debug("key", String(hostile));
  const std::string text = capture.text();
  auto got = lines(text);
  ASSERT_EQ(got.size(), 4u) << text;
  for (const std::string& line : got) EXPECT_TRUE(line.ends_with(shown)) << line;
  for (char c : text) {
    // Where char is signed, bytes above 127 are negative and would wrongly count as below 32.
    unsigned char b = static_cast<unsigned char>(c);
    EXPECT_FALSE((b < 32 && c != '\n' && c != '\t') || b == 127) << int(b);
  }
}

TEST(Log, RepeatsAreFoldedIncludingAcrossLevels) {
  LogCapture capture(9);
  Log& log = capture;
  log.log(1, "");  // equal to the initially empty last record: counted, not written
  log.log(2, "same");
  log.log(2, "same");
  // Folding compares the text and not the level, so this call raises the count of the L2 record to
  // 2. The count is written only when "other" arrives.
  log.log(3, "same");
  log.log(2, "other");
  auto got = lines(capture.text());
  ASSERT_EQ(got.size(), 4u) << capture.text();
  EXPECT_EQ(got[0], "repeated 1 times");
  EXPECT_TRUE(got[1].ends_with(" L2 same"));
  EXPECT_EQ(got[2], "repeated 2 times");
  EXPECT_TRUE(got[3].ends_with(" L2 other"));
}

TEST(Log, LevelFilterAndDebugKeys) {
  struct Case {
    int level;
    std::string keys;
    bool info, detail, processDebug, httpDebug;
  } cases[] = {
      {1, "", false, false, false, false},
      {3, "", true, false, false, false},
      {4, "", true, true, false, false},
      {9, "", true, true, true, true},
      {1, "Process,Server::noDisc()", false, false, true, false},
  };
  for (const auto& c : cases) {
    LogCapture capture(c.level, c.keys);
    Log& log = capture;
    log.info("info");
    log.detail("detail");
    // The two debug forms leave different records: a format goes out as L* without its key, a
    // String as L9 with the key in front. In the last case the key list lets Process through at
    // level 1 but not HTTPServer.
    log.debug("Process", "process %d", 1);
    log.debug("HTTPServer", String("http"));
    std::string text = capture.text();
    SCOPED_TRACE("level " + std::to_string(c.level) + " keys " + c.keys);
    EXPECT_EQ(text.find(" L3 info") != std::string::npos, c.info);
    EXPECT_EQ(text.find(" L4 detail") != std::string::npos, c.detail);
    EXPECT_EQ(text.find(" L* process 1") != std::string::npos, c.processDebug);
    EXPECT_EQ(text.find(" L9 HTTPServer http") != std::string::npos, c.httpDebug);
  }
}

TEST(Log, DebugRecordDoesNotDisturbAPendingRepeat) {
  LogCapture capture(9);
  Log& log = capture;
  log.log(1, "x");
  log.log(1, "x");
  // Written at once while the repeat of x is still pending. The count follows when y arrives, so
  // the order is x, between, the count, y.
  log.debug("k", "between");
  log.log(1, "y");
  auto got = lines(capture.text());
  ASSERT_EQ(got.size(), 4u) << capture.text();
  EXPECT_TRUE(got[1].ends_with(" L* between"));
  EXPECT_EQ(got[2], "repeated 1 times");
}

TEST(Log, ReopenAfterTheFileWasMovedWritesAFreshFile) {
  LogCapture capture(1);
  Log& log = capture;
  log.log(1, "before");
  std::string moved = capture.dir() / "log.1";
  ASSERT_EQ(::rename(capture.path().c_str(), moved.c_str()), 0);
  // A rename does not affect a file that is already open, so this record still lands in log.1;
  // only reopen() creates a new file under the old path.
  log.log(1, "still old file");
  log.reopen();
  log.log(1, "after");
  EXPECT_NE(readFile(moved).find("still old file"), std::string::npos);
  std::string fresh = capture.text();
  EXPECT_NE(fresh.find("L1 after"), std::string::npos);
  EXPECT_EQ(fresh.find("before"), std::string::npos);
}

TEST(Log, NothingIsWrittenBeforeOpen) {
  TempDir dir;
  TestLogSettings settings;
  settings.dir = dir.path();
  Log log;
  log.setSettings(&settings);
  // Lost rather than held back: opening the log later does not bring it into the file.
  log.log(1, "dropped");
  EXPECT_FALSE(log.isOpen());
  log.open(false);
  log.log(1, "kept");
  log.close();
  log.setSettings(nullptr);
  std::string text = readFile(dir / "log");
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("kept"), std::string::npos);
}
