// Uploads as the daemon runs them: from a TCP connection (through the pipe to the file) and
// several at once, racing for the last room of the spool, while old sessions are evicted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "StorageTestSupport.h"
#include "support/Announced.h"
#include "support/Loopback.h"

using namespace storagetest;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::Eq;

namespace {

// Bytes that differ with their position and with `seed`, so a file shows whether it holds
// exactly the start of what was sent to it.
std::string pattern(int seed, size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 17) % 251);
  return s;
}

int64_t kilobytes(uintmax_t bytes) { return static_cast<int64_t>((bytes + 1023) / 1024); }

// A connected loopback TCP pair: the daemon's end and the client's end.
class TcpPair {
 public:
  TcpPair() {
    sockaddr_in address;
    int listener = loopbackListener(address, 1);
    if (listener < 0) ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
    client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    server_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
  }
  ~TcpPair() {
    finish();
    ::close(server_);
  }
  int server() const { return server_; }
  /// Sends `data` from the client end in a thread of its own (it is more than the socket
  /// buffers hold), then closes that end when `close` is set.
  void send(std::string data, bool close) {
    sender_ = std::thread([this, data = std::move(data), close] {
      size_t sent = 0;
      while (sent < data.size()) {
        ssize_t n = ::write(client_, data.data() + sent, data.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      if (close) ::shutdown(client_, SHUT_WR);
    });
  }
  /// Waits until at least `count` bytes are readable at the daemon's end.
  void waitForBytes(int count) const {
    int ready = 0;
    while (::ioctl(server_, FIONREAD, &ready) == 0 && ready < count) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void finish() {
    if (sender_.joinable()) sender_.join();
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

 private:
  int server_ = -1;
  int client_ = -1;
  std::thread sender_;
};

// A tmpfs of `megabytes` mounted on `path` for one test; skips the test where that is not
// possible (it needs root).
class SmallDisk {
 public:
  SmallDisk(const std::string& path, int megabytes) : path_(path) {
    mounted_ = ::geteuid() == 0 &&
               ::mount("tmpfs", path.c_str(), "tmpfs", 0,
                       ("size=" + std::to_string(megabytes) + "m").c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  /// Free blocks for unprivileged users.
  int64_t freeBlocks() const {
    struct statfs fs;
    return ::statfs(path_.c_str(), &fs) == 0 ? static_cast<int64_t>(fs.f_bavail) : -1;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace

class UploadTest : public StoreFixture {
 protected:
  std::string file(const std::string& id, const std::string& name) const {
    return sessionDir(id) + "/track001/" + name;
  }

  /// Uploads `bytes` into the file `name` of every session at once, each from a stream that
  /// hands out at most 64 KB a read, as a socket does; returns each upload's error ("" when
  /// it was stored). Every stream must be consumed to its end: the byte after the data is
  /// the next command.
  std::vector<std::string> uploadAtOnce(const std::vector<Session*>& sessions,
                                        const std::string& name, size_t bytes) {
    std::vector<std::string> errors(sessions.size());
    std::atomic<size_t> started{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < sessions.size(); ++i) {
      threads.emplace_back([&, i] {
        MemoryInput in(pattern(static_cast<int>(i), bytes) + "NEXT", 64 * 1024);
        in.onRead = [&](size_t taken) {
          if (taken != 0) return;
          ++started;
          while (started < sessions.size()) std::this_thread::yield();
        };
        errors[i] = errorOf([&] {
          sessions[i]->putFile(String(name), Announced(in, static_cast<int64_t>(bytes)), 0644, 0);
        });
        EXPECT_EQ(in.rest(), "NEXT") << "upload " << i;
      });
    }
    for (auto& t : threads) t.join();
    return errors;
  }

  /// Every byte on disk is counted by its session and the store counts the sessions, and
  /// each file holds exactly the start of what was sent to it. Returns the KB on disk.
  int64_t expectAccounted(const std::vector<Session*>& sessions,
                          const std::vector<std::string>& names) {
    int64_t counted = 0;
    int64_t onDisk = 0;
    for (size_t i = 0; i < sessions.size(); ++i) {
      int64_t sessionOnDisk = 0;
      for (const std::string& name : names) {
        std::string path = file(sessions[i]->id().str(), name);
        std::string data = readFile(path);
        EXPECT_TRUE(data == pattern(static_cast<int>(i), data.size()))
            << path << " does not hold the start of its upload";
        sessionOnDisk += kilobytes(data.size());
      }
      EXPECT_GE(sessions[i]->sizeInKBytes(), sessionOnDisk) << "session " << i;
      counted += sessions[i]->sizeInKBytes();
      onDisk += sessionOnDisk;
    }
    EXPECT_EQ(store->sizeInKBytes(), counted);
    return onDisk;
  }
};

// The piece a connection reads from its socket goes through the pipe; what the stream had
// buffered comes first, the data after the announced size stays for the next command, and
// a track continued later is appended to.
TEST_F(UploadTest, DataFromASocketArrivesWholeAndCounted) {
  open();
  auto s = openSession("work");
  const std::string data = pattern(1, 3 * 1024 * 1024 + 777);
  TcpPair pair;
  pair.send("cmd\n" + data + "NEXT" + data.substr(0, 300 * 1024) + "LAST", false);
  pair.waitForBytes(32 * 1024);
  FdInputStream in(pair.server());
  for (char c : std::string("cmd\n")) ASSERT_EQ(in.get(), c);
  ASSERT_GT(in.buffered(), 0);  // the stream read ahead into the data

  s->putFile("big", Announced(in, static_cast<int64_t>(data.size())), 0644, 0);
  EXPECT_TRUE(readFile(file("alice-work", "big")) == data);
  // Pieces end on whole kilobytes of the upload: the count is that of the data, plus at
  // most one for what the stream had buffered, and the track and the file.
  EXPECT_GE(s->sizeInKBytes(), kilobytes(data.size()) + 2 * entryKB());
  EXPECT_LE(s->sizeInKBytes(), kilobytes(data.size()) + 1 + 2 * entryKB());
  char next[4];
  ASSERT_EQ(in.read(next, 4), 4);
  EXPECT_EQ(std::string(next, 4), "NEXT");

  s->newTrackFile("iso", false);
  s->storeTrackData(Announced(in, 100 * 1024));
  s->storeTrackData(Announced(in, 200 * 1024));  // a continuation appends
  EXPECT_TRUE(readFile(sessionDir("alice-work") + "/track002.iso") == data.substr(0, 300 * 1024));
  ASSERT_EQ(in.read(next, 4), 4);
  EXPECT_EQ(std::string(next, 4), "LAST");
  EXPECT_EQ(store->sizeInKBytes(), s->sizeInKBytes());
}

TEST_F(UploadTest, SocketClosingEarlyKeepsWhatArrived) {
  open();
  auto s = openSession("work");
  const std::string data = pattern(2, 700 * 1024 + 5);
  TcpPair pair;
  pair.send(data, true);
  FdInputStream in(pair.server());
  EXPECT_EQ(errorOf([&] { s->putFile("part", Announced(in, 2 * 1024 * 1024), 0644, 0); }),
            "unexpected end of inStream");
  pair.finish();
  EXPECT_TRUE(readFile(file("alice-work", "part")) == data);
  EXPECT_GE(s->sizeInKBytes(), kilobytes(data.size()));
  EXPECT_EQ(store->sizeInKBytes(), s->sizeInKBytes());
}

// Two uploads that together pass the spool limit: the old session that is in the way goes
// while both are under way, and both are stored. Then two more race for the last megabyte:
// not both fit, none is stored beyond the limit, and every byte written is counted.
TEST_F(UploadTest, RacingUploadsShareTheLastRoomOfTheSpoolLimit) {
  configure("maxMBytesInSpoolDir=4");
  std::filesystem::create_directories(sessionDir("bob-old"));
  writeFile(sessionDir("bob-old") + "/Kilnhost.info", "sizeInKBytes=2048\n");
  setMtime(sessionDir("bob-old"), 1000);
  open();
  auto one = openSession("one", false, 1);
  auto two = openSession("two", false, 2);
  const std::vector<Session*> sessions{one.get(), two.get()};

  EXPECT_THAT(uploadAtOnce(sessions, "f", 1536 * 1024), Each(Eq("")));
  EXPECT_FALSE(exists(sessionDir("bob-old")));
  EXPECT_EQ(expectAccounted(sessions, {"f"}), 2 * 1536);

  std::vector<std::string> errors = uploadAtOnce(sessions, "g", 1024 * 1024);
  EXPECT_THAT(errors, Each(AnyOf(Eq(""), Eq("out of disk space"))));
  EXPECT_THAT(errors, Contains("out of disk space"));
  EXPECT_LE(expectAccounted(sessions, {"f", "g"}), 4096);
}

// The same on a small file system, where the free-space reserve (at least 10 MB) is the
// limit.
TEST_F(UploadTest, RacingUploadsKeepTheFreeSpaceReserve) {
  SmallDisk disk(spool(), 20);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  configure("reservedMBytes=10");
  std::filesystem::create_directories(sessionDir("bob-old"));
  writeFile(sessionDir("bob-old") + "/data", std::string(4 * 1024 * 1024, 'o'));
  writeFile(sessionDir("bob-old") + "/Kilnhost.info", "sizeInKBytes=4096\n");
  open();
  auto one = openSession("one", false, 1);
  auto two = openSession("two", false, 2);
  const std::vector<Session*> sessions{one.get(), two.get()};

  EXPECT_THAT(uploadAtOnce(sessions, "f", 3 * 1024 * 1024), Each(Eq("")));
  EXPECT_FALSE(exists(sessionDir("bob-old")));

  std::vector<std::string> errors = uploadAtOnce(sessions, "g", 2560 * 1024);
  EXPECT_THAT(errors, Each(AnyOf(Eq(""), Eq("out of disk space"))));
  EXPECT_THAT(errors, Contains("out of disk space"));
  expectAccounted(sessions, {"f", "g"});
  // The info files take a few blocks that are no upload data; nothing else eats the reserve.
  EXPECT_GE(disk.freeBlocks() + 16, store->reservedBlocks());
}

// Space taken behind the store's back is not in its bookkeeping: the write that meets the
// full disk makes it look again, and old sessions go, oldest first, until the reserve holds.
TEST_F(UploadTest, DiskFilledBehindTheStoresBackIsFoundWhenAWriteFails) {
  SmallDisk disk(spool(), 24);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  configure("reservedMBytes=10");
  const struct {
    const char* id;
    int megabytes;
    time_t mtime;
  } old[] = {{"bob-oldest", 12, 1000}, {"bob-older", 1, 2000}};
  for (const auto& o : old) {
    std::filesystem::create_directories(sessionDir(o.id));
    writeFile(sessionDir(o.id) + "/data", std::string(static_cast<size_t>(o.megabytes) << 20, 'o'));
    writeFile(sessionDir(o.id) + "/Kilnhost.info",
              "sizeInKBytes=" + std::to_string(o.megabytes * 1024) + "\n");
    setMtime(sessionDir(o.id), o.mtime);
  }
  open();
  auto s = openSession("work");
  {
    // Fill the rest of the disk.
    int fd = ::open((spool() + "/outside").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::string block(64 * 1024, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  ASSERT_LT(disk.freeBlocks(), 16);

  const std::string data = pattern(3, 1024 * 1024);
  MemoryInput in(data, 64 * 1024);
  EXPECT_EQ(errorOf([&] { s->putFile("f", Announced(in, static_cast<int64_t>(data.size())), 0644, 0); }), "");
  EXPECT_TRUE(readFile(file("alice-work", "f")) == data);
  EXPECT_FALSE(exists(sessionDir("bob-oldest")));
  EXPECT_TRUE(exists(sessionDir("bob-older")));  // one was enough
  EXPECT_EQ(store->sizeInKBytes(), 1024 + s->sizeInKBytes());
  EXPECT_GE(disk.freeBlocks() + 16, store->reservedBlocks());
}
