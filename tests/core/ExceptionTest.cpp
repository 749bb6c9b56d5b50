// The error type: the kind callers branch on, the reason of a failed system call, and a
// message that is exactly the text given.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/Exception.h"

namespace {

TEST(Exception, FailedSystemCallKeepsExactlyTheGivenTextAndItsReason) {
  const Exception exact("cannot open %s", "/var/spool/x");
  EXPECT_EQ(exact.message.str(), "cannot open /var/spool/x");
  EXPECT_EQ(exact.kind, ErrorKind::Other);

  const Exception reasoned = Exception::withReason(EACCES, "cannot write %s", "a.txt");
  EXPECT_EQ(reasoned.message.str(), std::string("cannot write a.txt: ") + std::strerror(EACCES));

  // A long text stays within the limit of every message, the reason included.
  const std::string longName(5000, 'n');
  const Exception cut = Exception::withReason(EIO, "%s", longName.c_str());
  EXPECT_EQ(cut.message.str().size(), 4095u);
}

TEST(Exception, KindIsWhatCallersBranchOnAndOtherByDefault) {
  const Exception plain("timeout");
  EXPECT_EQ(plain.kind, ErrorKind::Other);
  EXPECT_FALSE(plain.is(ErrorKind::Timeout));

  const Exception formatted(ErrorKind::CannotConnect, "cannot connect to %s:%d", "host", 7);
  EXPECT_TRUE(formatted.is(ErrorKind::CannotConnect));
  EXPECT_EQ(formatted.message.str(), "cannot connect to host:7");

  // A text with a percent sign is taken as it is.
  const Exception verbatim(ErrorKind::WrongMedium, String("50% perhaps"));
  EXPECT_TRUE(verbatim.is(ErrorKind::WrongMedium));
  EXPECT_EQ(verbatim.message.str(), "50% perhaps");

  // The kind travels with a copy and a rethrow.
  try {
    try {
      throw Exception(ErrorKind::MustCloseDisc, "restartWithoutMulti");
    } catch (const Exception&) {
      throw;
    }
  } catch (const Exception& e) {
    EXPECT_TRUE(e.is(ErrorKind::MustCloseDisc));
  }
}

}  // namespace
