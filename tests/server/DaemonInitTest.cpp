// The one-time set-up of the interpreter's shared objects when start-up and status pages
// that find a repaired configuration ask for it at the same moment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "ServerFixture.h"
#include "support/FileSizeLimit.h"
#include "jobs/Drives.h"
#include "server/Accounts.h"
#include "daemon/Daemon.h"
#include "storage/Store.h"

namespace servertest {
namespace {

class DaemonInitTest : public ServerTest {
 protected:
  void TearDown() override {
    forget();
    ServerTest::TearDown();
  }
  // Back to a process that has not been set up; the empty accounts file goes too, so the
  // next set-up makes it again.
  void forget() {
    services = std::make_unique<DaemonServices>(config(), log);
    std::error_code ignored;
    std::filesystem::remove(config().accountsFile().str(), ignored);
  }
  std::unique_ptr<DaemonServices> services = std::make_unique<DaemonServices>(config(), log);
};

TEST_F(DaemonInitTest, CallersAtOnceGetOneOfEachObject) {
  ASSERT_EQ(::mkdir((work / "spool").c_str(), 0700), 0);
  ASSERT_EQ(services->context.store(), nullptr);
  constexpr int kRounds = 20;
  constexpr int kCallers = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ServerContext& context = services->context;
    std::atomic<int> ready{0};
    std::atomic<bool> done{false};
    std::set<Store*> stores;
    std::set<Drives*> drives;
    std::set<Accounts*> accounts;
    // A connection thread looking at the objects while they are being made: once it sees
    // one, that one is whole and stays.
    std::thread reader([&] {
      while (!done.load()) {
        if (Store* s = context.store()) {
          stores.insert(s);
          EXPECT_EQ(s->activeCount(), 0);
        }
        if (Drives* d = context.drives()) drives.insert(d);
        if (Accounts* a = context.accounts()) accounts.insert(a);
      }
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        ready.fetch_add(1);
        while (ready.load() < kCallers) {
        }
        Daemon::initServer(*services);
      });
    }
    for (std::thread& t : callers) t.join();
    done.store(true);
    reader.join();

    ASSERT_NE(context.store(), nullptr);
    ASSERT_NE(context.drives(), nullptr);
    ASSERT_NE(context.accounts(), nullptr);
    stores.insert(context.store());
    drives.insert(context.drives());
    accounts.insert(context.accounts());
    EXPECT_EQ(stores.size(), 1u) << "a store was replaced after a connection saw it";
    EXPECT_EQ(drives.size(), 1u) << "the drive tables were replaced after a connection saw them";
    EXPECT_EQ(accounts.size(), 1u) << "the accounts were replaced after a connection saw them";
    forget();
  }
}

TEST_F(ServerTest, APidFileThatCannotBeWrittenIsReportedForTheLog) {
  const std::string path = work / "pid";
  ::setenv("pidFile", path.c_str(), 1);
  EXPECT_EQ(Daemon::writePidFile(12345), std::nullopt);
  EXPECT_EQ(readFile(path), "12345\n");
  std::optional<String> refused;
  {
    FileSizeLimit limit(2);
    refused = Daemon::writePidFile(12345);
  }
  ::unsetenv("pidFile");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->str(), "cannot write the pid file " + path);
}

}  // namespace
}  // namespace servertest
