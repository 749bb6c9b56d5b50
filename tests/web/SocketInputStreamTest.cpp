#include <gtest/gtest.h>

#include <string>

#include "TestSockets.h"
#include "core/SocketInputStream.h"

namespace {

std::string readBytes(SocketInputStream& in, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    int c = in.read();
    if (c < 0) break;
    s += static_cast<char>(c);
  }
  return s;
}

TEST(SocketInputStream, HandsOutBytesThenEndOfInput) {
  SocketPair pair;
  pair.send(std::string("ab\xff", 3));
  pair.closeFar();
  SocketInputStream in(pair.near());
  EXPECT_EQ(in.read(), 'a');
  char buf[8];
  EXPECT_EQ(in.read(buf, sizeof buf), 2);
  EXPECT_EQ(static_cast<unsigned char>(buf[1]), 0xff);  // bytes are 0..255, never negative
  EXPECT_EQ(in.read(), -1);
  EXPECT_EQ(in.read(buf, sizeof buf), 0);
}

TEST(SocketInputStream, SmallBufferRefillsWithoutLosingBytes) {
  SocketPair pair;
  std::string data;
  for (int i = 0; i < 100; ++i) data += static_cast<char>('A' + i % 26);
  pair.send(data);
  pair.closeFar();
  SocketInputStream in(pair.near(), 7);
  EXPECT_EQ(readBytes(in, 200), data);
}

// The mark is set in one buffer fill and reset after the next: the marked bytes must have
// been carried over to the new buffer.
TEST(SocketInputStream, ResetReturnsToMarkAcrossRefill) {
  SocketPair pair;
  SocketInputStream in(pair.near(), 16);
  pair.send("abcdef");
  EXPECT_EQ(readBytes(in, 3), "abc");
  in.mark(10);
  EXPECT_EQ(readBytes(in, 3), "def");
  EXPECT_EQ(in.available(), 0);
  pair.send("ghijkl");  // arrives only now, so the next read refills
  pair.closeFar();      // a lost mark then shows as a short read, not as a wait
  EXPECT_EQ(readBytes(in, 3), "ghi");
  in.reset();
  EXPECT_EQ(readBytes(in, 9), "defghijkl");
}

// Reading more than the limit drops the mark, whether or not a refill happened in between.
// Three bytes are read after the mark; with a refill the third comes from the second fill.
TEST(SocketInputStream, MarkBeyondLimitIsDroppedAndResetStays) {
  struct Case {
    int limit;
    bool refill;
    char nextAfterReset;
  };
  const Case cases[] = {
      {3, false, 'c'},                   // exactly the limit: back to the mark
      {3, true, 'c'},  {2, false, 'f'},  // one byte too many: the position stays
      {2, true, 'f'},  {1, true, 'f'},   // already beyond the limit when refilling: dropped there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << (c.refill ? " with refill" : ""));
    SocketPair pair;
    SocketInputStream in(pair.near(), 16);
    pair.send(c.refill ? "abcd" : "abcdefgh");
    if (!c.refill) pair.closeFar();
    EXPECT_EQ(readBytes(in, 2), "ab");
    in.mark(c.limit);
    if (c.refill) {
      EXPECT_EQ(readBytes(in, 2), "cd");
      pair.send("efgh");
      pair.closeFar();
      EXPECT_EQ(readBytes(in, 1), "e");
    } else {
      EXPECT_EQ(readBytes(in, 3), "cde");
    }
    in.reset();
    EXPECT_EQ(in.read(), c.nextAfterReset);
  }
}

TEST(SocketInputStream, MarkGrowsBufferAndKeepsContents) {
  SocketPair pair;
  SocketInputStream in(pair.near(), 8);
  pair.send("01234567");
  EXPECT_EQ(readBytes(in, 2), "01");
  in.mark(2000);
  EXPECT_GE(in.bufferSize(), 3024);
  std::string big(2000, 'x');
  pair.send(big);
  pair.closeFar();
  EXPECT_EQ(readBytes(in, 6), "234567");
  EXPECT_EQ(readBytes(in, 1994), big.substr(0, 1994));
  in.reset();
  EXPECT_EQ(readBytes(in, 3000), "234567" + big);
}

TEST(SocketInputStream, WaitForData) {
  SocketPair pair;
  SocketInputStream in(pair.near());
  EXPECT_FALSE(in.waitForData(20)) << "silent peer";
  pair.send("xy");
  EXPECT_TRUE(in.waitForData(5000));
  EXPECT_EQ(in.read(), 'x');
  // 'y' is buffered; the socket itself has nothing more to read.
  EXPECT_TRUE(in.waitForData(0));
  EXPECT_EQ(in.read(), 'y');
  EXPECT_FALSE(in.waitForData(0));
  pair.closeFar();
  EXPECT_TRUE(in.waitForData(5000)) << "end of input is readable";
  EXPECT_EQ(in.read(), -1);
}

}  // namespace
