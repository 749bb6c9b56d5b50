// The info file's counters are promised to survive a kill and a power cut: the new file is
// synced before it is renamed over the old one. This program is one of its own because its
// fsync stands in for the C library's for all the code linked into it: it notes the file
// each call syncs, then syncs it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "StorageTestSupport.h"
#include "support/Announced.h"

namespace {

std::mutex syncedMutex;
std::vector<std::string> syncedFiles;

std::vector<std::string> takeSynced() {
  std::lock_guard<std::mutex> hold(syncedMutex);
  std::vector<std::string> out;
  out.swap(syncedFiles);
  return out;
}

}  // namespace

extern "C" int fsync(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target);
  {
    std::lock_guard<std::mutex> hold(syncedMutex);
    syncedFiles.emplace_back(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

using namespace storagetest;
using ::testing::Contains;

class InfoSyncTest : public StoreFixture {
 protected:
  void SetUp() override { open(); }
  std::string info() const { return sessionDir("alice-work") + "/Kilnhost.info"; }
};

// Every operation that changes a counter ends with the info file replaced, and the
// replacement is synced under its temporary name, before the rename.
TEST_F(InfoSyncTest, TheNewInfoFileIsSyncedBeforeItReplacesTheOld) {
  auto s = openSession("work");
  const struct {
    const char* what;
    std::function<void()> change;
    std::string counters;
  } steps[] = {
      {"mkdir", [&] { s->mkdir("dir", 0755, 0); }, "files=0\ntracks=1\n"},
      {"putFile",
       [&] {
         MemoryInput in("data");
         s->putFile("dir/f", Announced(in, 4), 0644, 0);
       },
       "files=1\ntracks=1\n"},
      {"a new track", [&] { s->newTrackFile("iso", false); }, "files=1\ntracks=2\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    takeSynced();
    step.change();
    EXPECT_THAT(takeSynced(), Contains(info() + ".new"));
    EXPECT_THAT(readText(info()), ::testing::EndsWith(step.counters));
  }
  // Closing the session writes it once more, synced the same way.
  s.reset();
  EXPECT_THAT(takeSynced(), Contains(info() + ".new"));
}
