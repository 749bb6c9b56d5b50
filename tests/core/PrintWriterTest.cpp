/*
 * Checks a writer that sends text to a socket, using socket pairs whose other end reads, never
 * reads or is closed. A slow peer leads to a timeout exception, while a closed one only leaves a
 * trace in the log. The writer works on its own duplicate of the descriptor, so the caller still
 * has to close the original.
 */
#include "core/PrintWriter.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "core/Exception.h"
#include "support/LogCapture.h"

TEST(PrintWriter, WritesEverythingToAReadingPeer) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  {
    Log log;
    PrintWriter out(log, sv[0]);
    ::close(sv[0]);  // the writer has its own duplicate
    out.print(String("hello "));
    // Offset 2 and length 5 pick "world"; with the 6 bytes before it, that makes the 11 read
    // below.
    out.write("xxworld", 2, 5);
  }
  char buf[32] = {};
  ASSERT_EQ(::read(sv[1], buf, sizeof buf), 11);
  EXPECT_EQ(std::string(buf), "hello world");
  ::close(sv[1]);
}

TEST(PrintWriter, TimesOutOnAPeerThatNeverReads) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Log log;
  PrintWriter out(log, sv[0], 1);
  // 8 MiB is more than the socket buffers normally hold, so the write must wait for the peer and
  // run into its limit.
  std::string big(8 << 20, 'z');
  try {
    out.write(big.data(), 0, static_cast<int>(big.size()));
    FAIL() << "no timeout";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message.str(), "timeout");
    EXPECT_TRUE(e.is(ErrorKind::Timeout));
  }
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(PrintWriter, ReturnsOnAClosedPeerAndTracesTheError) {
  LogCapture log(1, "PrintWriter::write");
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  PrintWriter out(log, sv[0]);
  out.print("nobody listens");  // must neither throw nor raise SIGPIPE
  EXPECT_NE(log.text().find("PrintWriter::write write: errno = "), std::string::npos) << log.text();
  out.close();
  // A second close must do no harm; the descriptor stays at -1.
  out.close();
  EXPECT_EQ(out.descriptor(), -1);
  ::close(sv[0]);
}

TEST(PrintWriter, DupFailureIsAnException) {
  Log log;
  try {
    PrintWriter out(log, -1);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // Only the start is compared, up to the error number: 9 is EBADF on Linux, the result of
    // duplicating -1.
    EXPECT_EQ(e.message.str().rfind("PrintWriter::PrintWriter: dup 9 ", 0), 0u) << e.message.str();
  }
}
