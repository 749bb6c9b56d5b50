// Test fixture for tests against the real daemon over TCP.
//
//   class MyTest : public DaemonFixture {};
//   TEST_F(MyTest, Something) {
//     daemon.addConfigLine("maxOpenConnections=2");   // before start
//     daemon.start();                                  // "--fg --stdout", waits until ready
//     auto client = daemon.client();                   // NativeClient after its greeting
//     Reply r = client->command("noop");
//     EXPECT_THAT(daemon.output(), HasSubstr("..."));  // the log (stdout)
//     daemon.mails();                                  // what the mail stand-in recorded
//   }
//
// At the end a daemon that still runs is stopped with SIGTERM and must exit with status 0;
// one that ended by itself while the test neither signalled it nor waited for its end is
// reported as a failure (a crash, or a sanitizer's report, in the daemon).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "daemon/DaemonProcess.h"

class DaemonFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    if (daemon.running()) {
      std::optional<int> status = daemon.stop();
      EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
          << "daemon did not end cleanly on SIGTERM (wait status "
          << (status ? *status : -1) << ")\n"
          << daemon.stderrText();
    } else if (daemon.exitStatus() && !daemon.endExpected()) {
      ADD_FAILURE() << "the daemon ended during the test (wait status " << *daemon.exitStatus()
                    << ")\n"
                    << daemon.stderrText() << "\n"
                    << daemon.output();
    }
  }

  DaemonProcess daemon;
};
