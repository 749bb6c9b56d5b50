// A spool directory with its own configuration and store, a scripted client for the session
// queue, and a byte source that counts what was taken from it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/InputStream.h"
#include "storage/PauseClient.h"
#include "storage/QueueClient.h"
#include "storage/Session.h"
#include "storage/Store.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace storagetest {

/// Bytes from memory, handed out in reads of at most `maxRead` (to imitate a socket), and
/// then the end of input.
class MemoryInput : public InputStream {
 public:
  explicit MemoryInput(std::string data, int maxRead = 1 << 30)
      : data_(std::move(data)), maxRead_(maxRead) {}
  int read(char* buffer, int size) override {
    if (onRead) onRead(position_);
    size_t n = std::min({static_cast<size_t>(size), static_cast<size_t>(maxRead_),
                         data_.size() - position_});
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    return static_cast<int>(n);
  }
  int descriptor() const override { return -1; }
  /// Bytes taken so far.
  size_t consumed() const { return position_; }
  /// What is left.
  std::string rest() const { return data_.substr(position_); }
  /// Called before every read with the bytes taken so far.
  std::function<void(size_t)> onRead;

 private:
  std::string data_;
  int maxRead_;
  size_t position_ = 0;
};

/// A client of the session queue. Its waits return at once (after `onWait`, which a test
/// uses to change the queue or to let another thread go on); it cancels when `cancelAfter`
/// waits are used up. Records the rank lines it was told.
class ScriptedClient : public QueueClient {
 public:
  explicit ScriptedClient(int id) : id_(id) {}
  int queueId() const override { return id_; }
  void tellClient(const String& text) override {
    std::lock_guard<std::mutex> hold(mutex_);
    told_.push_back(text.str());
  }
  bool waitForCancel(int) override {
    ++waits;
    if (onWait) onWait();
    return cancelAfter >= 0 && waits >= cancelAfter;
  }
  std::vector<std::string> told() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return told_;
  }

  std::function<void()> onWait;
  int cancelAfter = -1;
  std::atomic<int> waits{0};

 private:
  int id_;
  mutable std::mutex mutex_;
  std::vector<std::string> told_;
};

/// A client whose upload or deletion pauses: records what it was told ("begins", "ended")
/// and hangs up at its `hangUpAt`-th wait (never when -1). Its waits return at once.
class ScriptedPauseClient : public PauseClient {
 public:
  void pauseBegins() override { told.push_back("begins"); }
  void pauseEnded() override { told.push_back("ended"); }
  bool waitForHangUp(std::chrono::milliseconds) override {
    ++waits;
    return hangUpAt >= 0 && waits >= hangUpAt;
  }

  std::vector<std::string> told;
  int waits = 0;
  int hangUpAt = -1;
};

inline std::string readText(const std::string& path) { return readFile(path); }

inline void setMtime(const std::string& path, time_t when) {
  struct utimbuf times{when, when};
  ::utime(path.c_str(), &times);
}

/// A session directory at `path` with the info file `info`, last changed at `mtime` when
/// that is not 0.
inline void makeSessionDir(const std::string& path, const std::string& info, time_t mtime = 0) {
  std::filesystem::create_directories(path);
  writeFile(path + "/Kilnhost.info", info);
  if (mtime != 0) setMtime(path, mtime);
}

/// A configuration in a temporary directory and a store on its spool directory. Tests add
/// configuration lines with `configure` before `open`.
class StoreFixture : public ::testing::Test {
 protected:
  StoreFixture() {
    std::filesystem::create_directories(spool());
    std::filesystem::create_directories(exportDir());
  }
  ~StoreFixture() override { store.reset(); }

  std::string spool() const { return dir / "spool"; }
  std::string exportDir() const { return dir / "export"; }
  std::string sessionDir(const std::string& id) const { return spool() + "/" + id; }

  /// What every entry a session makes counts, in KB: one block of the spool's file system
  /// (at least 1), as the test measures it.
  int entryKB() const {
    struct statfs fs;
    if (::statfs(spool().c_str(), &fs) != 0) {
      ADD_FAILURE() << "statfs " << spool();
      return 1;
    }
    return std::max<int>(1, static_cast<int>((fs.f_bsize + 1023) / 1024));
  }

  /// Configuration lines written after the defaults of the fixture.
  void configure(const std::string& line) { lines_ += line + "\n"; }

  /// Builds the configuration and the store.
  void open() {
    std::string text = "spoolDir=" + spool() + "\nlogDir=" + (dir / "log") + "\nhomeDir=" +
                       dir.path() + "\nexportDir=" + exportDir() +
                       "\nmaxOpenSessions=4\nmaxMBytesInSpoolDir=100\nmaxMBytesPerSession=10\n" +
                       lines_;
    writeFile(dir / "config", text);
    config = std::make_unique<Config>(log, String(dir / "config"));
    config->read();
    store = std::make_unique<Store>(*config, log);
  }

  /// Opens session `name` of user "alice" for a client numbered `id`.
  std::unique_ptr<Session> openSession(const std::string& name, bool fresh = false, int id = 1) {
    ScriptedClient client(id);
    return store->createSession(client, "alice", String(name), fresh);
  }

  /// The message of what `f` throws, or "" when nothing is thrown.
  static std::string errorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const Exception& e) {
      return e.message.str();
    }
    return "";
  }

  TempDir dir;
  LogCapture log{4};
  std::unique_ptr<Config> config;
  std::unique_ptr<Store> store;

 private:
  std::string lines_;
};

}  // namespace storagetest
