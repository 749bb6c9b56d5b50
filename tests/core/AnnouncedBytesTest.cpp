/*
 * Checks a view that limits reads from a buffered stream to an announced number of bytes, and the
 * parser for that number. The view tests fill a pipe with the announced bytes followed by NEXT,
 * let the view go out of scope and then read on from the stream. Finding exactly NEXT proves that
 * the view's end skipped what was left of its share and nothing beyond it.
 */
#include "core/AnnouncedBytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/Exception.h"

namespace {

// A pipe holding `data`, its write end closed, read through a buffered stream.
struct PipeInput {
  explicit PipeInput(const std::string& data) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    // Nobody reads yet, so the text must fit into the pipe's buffer or this write blocks for ever;
    // the 20004 bytes used below fit the usual 64 KiB on Linux.
    EXPECT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);
    fd = fds[0];
    in = std::make_unique<FdInputStream>(fd);
  }
  ~PipeInput() { ::close(fd); }
  std::string rest() {
    std::string text;
    char buffer[4096];
    int n;
    while ((n = in->read(buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
  }
  int fd = -1;
  std::unique_ptr<FdInputStream> in;
};

}  // namespace

TEST(AnnouncedBytes, ReadsNoFurtherThanAnnouncedAndDrainsTheRestWhenItGoes) {
  struct Case {
    const char* name;
    int readFirst;  // bytes read through the view before it goes
  } cases[] = {{"untouched", 0}, {"partly read", 3}, {"fully read", 20000}, {"asks beyond", 30000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeInput input(std::string(20000, 'x') + "NEXT");
    {
      AnnouncedBytes data(*input.in, 20000);
      std::string buffer(static_cast<size_t>(c.readFirst), '\0');
      int got = 0;
      // With 30000 asked for, the view yields 20000 bytes and then 0, which ends the loop; with 3,
      // it leaves 19997 bytes to drain.
      while (got < c.readFirst) {
        int n = data.read(buffer.data() + got, c.readFirst - got);
        if (n <= 0) break;
        got += n;
      }
      EXPECT_EQ(got, std::min(c.readFirst, 20000));
      EXPECT_EQ(data.remaining(), 20000 - got);
      char more[8];
      if (got == 20000) {
        EXPECT_EQ(data.read(more, sizeof more), 0) << "past the announced bytes";
      }
    }
    EXPECT_EQ(input.rest(), "NEXT");
  }
}

TEST(AnnouncedBytes, BytesTakenPastTheViewAreNotDrainedTwice) {
  PipeInput input("abcdefNEXT");
  {
    AnnouncedBytes data(*input.in, 6);
    char head[4];
    ASSERT_EQ(data.source().read(head, 4), 4);  // as a splice from the descriptor would
    // The four bytes bypassed the view, so it must be told: without this call it would still count
    // 6 and drain efNEXT instead of ef.
    data.consumed(4);
    EXPECT_EQ(data.remaining(), 2);
  }
  EXPECT_EQ(input.rest(), "NEXT");
}

TEST(AnnouncedBytes, TheCountIsDecimalDigitsOnly) {
  EXPECT_EQ(AnnouncedBytes::parseCount(String("0")), 0);
  EXPECT_EQ(AnnouncedBytes::parseCount(String("12345678901")), 12345678901LL);
  EXPECT_EQ(AnnouncedBytes::parseCount(String("999999999999999999")), 999999999999999999LL);
  // The last text has nineteen digits and is refused although it would fit a 64-bit integer; the
  // eighteen nines above are the largest count accepted here.
  for (const char* bad : {"", "-1", "+1", "1x", " 1", "1000000000000000000"}) {
    EXPECT_THROW(AnnouncedBytes::parseCount(String(bad)), Exception) << bad;
  }
}
