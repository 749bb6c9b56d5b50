/*
 * Exercises the helpers around a descriptor-backed input stream: skipping bytes, waiting for input
 * and creating the directories above a file. Pipes supply the input, so each test decides when
 * data and end of input appear.
 */
#include "core/InputStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/TempDir.h"

TEST(InputStream, SkipInputStopsAtEndOfInputAndKeepsTheRest) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string data(40000, 'd');
  data += "NEXT";
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  FdInputStream in(fds[0]);
  EXPECT_EQ(in.get(), 'd');  // leaves bytes in the buffer: skipInput must take those first
  // One of the 40000 filler bytes went to get(), so skipping 39999 must stop right before NEXT.
  EXPECT_EQ(skipInput(in, 39999), 39999);
  char rest[8] = {};
  EXPECT_EQ(in.read(rest, 4), 4);
  EXPECT_EQ(std::string(rest), "NEXT");
  ::close(fds[1]);
  EXPECT_EQ(skipInput(in, 1000), 0) << "returns at end of input without waiting";
  ::close(fds[0]);
}

TEST(InputStream, WaitReadableSeesTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  FdInputStream in(fds[0]);
  // The pipe is empty but its write end is open, so this is a plain "nothing yet", not end of
  // input.
  EXPECT_EQ(waitReadable(in, 0), 0);
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  EXPECT_GT(waitReadable(in, 1), 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(InputStream, MakeDirsCreatesParentsOnly) {
  TempDir tmp;
  std::string target = tmp / "a/b/c.iso";
  makeDirs(target.c_str());
  struct stat st;
  ASSERT_EQ(::stat((tmp / "a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The last component is taken as a file name, so c.iso itself must not exist.
  EXPECT_NE(::stat(target.c_str(), &st), 0);
  makeDirs(target.c_str());  // existing directories are no error
}
