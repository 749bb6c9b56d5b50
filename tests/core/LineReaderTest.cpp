#include "core/LineReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/Exception.h"

namespace {

// A pipe whose read end feeds a LineReader.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    closeWrite();
    ::close(fds_[0]);
  }
  int readEnd() const { return fds_[0]; }
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void closeWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::vector<std::string> readAll(LineReader& reader) {
  std::vector<std::string> pieces;
  while (const char* line = reader.readLine(5)) pieces.emplace_back(line);
  return pieces;
}

}  // namespace

TEST(LineReader, LineEnds) {
  struct Case {
    std::string input;
    std::vector<std::string> pieces;
  } cases[] = {
      {"abc\r\ndef\n", {"abc", "def"}},      // CR LF counts once
      {"abc\n\nxyz\n", {"abc", "xyz"}},      // the empty line between is swallowed
      {"12%\b\b\b13%\n", {"12%", "13%"}},    // backspaces rewrite the end of the line
      {"a\rb\rc", {"a", "b", "c"}},          // carriage returns redraw; last piece without end
      {"Track 01: 1 of 9 MB\b\b\b\b\b\b\b\b\b2 of 9 MB\n", {"Track 01: 1 of 9 MB", "Track 01: 2 of 9 MB"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    Pipe pipe;
    pipe.send(c.input);
    pipe.closeWrite();
    LineReader reader(pipe.readEnd());
    EXPECT_EQ(readAll(reader), c.pieces) << testing::PrintToString(c.input);
    EXPECT_EQ(reader.readLine(1), nullptr) << "stays at the end";
  }
}

TEST(LineReader, LongLineWithoutEndIsCutAtTheBuffer) {
  Pipe pipe;
  LineReader reader(pipe.readEnd());
  std::thread writer([&] {
    pipe.send(std::string(5000, 'x'));
    pipe.closeWrite();
  });
  const char* first = reader.readLine(5);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first).size(), 4096u);
  const char* second = reader.readLine(5);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::string(second).size(), 904u);
  EXPECT_EQ(reader.readLine(5), nullptr);
  writer.join();
}

TEST(LineReader, TextKeptAfterBackspacesNeverOverflowsTheLine) {
  Pipe pipe;
  LineReader reader(pipe.readEnd());
  std::thread writer([&] {
    pipe.send(std::string(4000, 'a') + "\b" + std::string(3000, 'b') + "\n");
    pipe.closeWrite();
  });
  size_t total = 0;
  while (const char* line = reader.readLine(5)) {
    EXPECT_LE(std::string(line).size(), 4096u);
    total += std::string(line).size();
  }
  writer.join();
  EXPECT_GT(total, 4000u);
}

TEST(LineReader, TimeoutKeepsBufferedBytesForALaterCall) {
  Pipe pipe;
  LineReader reader(pipe.readEnd());
  pipe.send("partial");
  try {
    reader.readLine(1);
    FAIL() << "no timeout";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "timeout");
    EXPECT_TRUE(e.is(ErrorKind::Timeout));
  }
  pipe.send(" line\n");
  const char* line = reader.readLine(1);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "partial line");
  EXPECT_FALSE(reader.hasLine());
}

// A read that fails (a directory reads with EISDIR) ends the input instead of being retried
// for ever; a non-blocking descriptor without data is waited for, not taken for an error.
TEST(LineReader, ReadErrorEndsTheInputAndEmptyNonBlockingInputIsWaitedFor) {
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (int timeout : {0, 5}) {
    LineReader reader(dir);
    EXPECT_EQ(reader.readLine(timeout), nullptr) << timeout;
    EXPECT_EQ(reader.readLine(timeout), nullptr) << timeout;
  }
  ::close(dir);

  Pipe pipe;
  ::fcntl(pipe.readEnd(), F_SETFL, ::fcntl(pipe.readEnd(), F_GETFL) | O_NONBLOCK);
  LineReader reader(pipe.readEnd());
  // The reader usually finds the pipe empty before the writer thread gets to write.
  std::thread writer([&] {
    pipe.send("late\n");
    pipe.closeWrite();
  });
  std::vector<std::string> pieces;
  while (const char* line = reader.readLine(0)) pieces.emplace_back(line);
  writer.join();
  EXPECT_EQ(pieces, std::vector<std::string>{"late"});
}
