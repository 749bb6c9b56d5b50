// The spool store: the directory of all sessions, which of them are open, how much room
// they take, and the one place through which session data reaches the disk.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "config/File.h"
#include "core/String.h"
#include "storage/WaitQueue.h"

class Config;
class QueueClient;
class Session;

/// Owns the spool directory. Sessions are opened through the session queue, so that at
/// most `maxOpenSessions` are open at once; the store keeps the total size of all sessions
/// and deletes the least recently used inactive ones when the size limit or the free-space
/// reserve would be broken.
///
/// Thread safety. `lock_` guards the active table, the counters and every write and
/// deletion in the spool directory. The queue has its own lock. The only nesting is the
/// store lock, then the queue lock; the queue lock is never held while the store lock is
/// taken. `listSessions` and `getSessionInfo` read the file system without a lock.
class Store {
 public:
  /// Most writers whose image file the store watches.
  static constexpr int kMaxWriters = 10;
  /// Name of the info file in every session directory.
  static constexpr const char* kInfoName = "Kilnhost.info";

  /// Reads its settings from `config` (which must outlive the store): creates the writers'
  /// image files unless images are made on the fly ("can't create imageFile", "can't stat
  /// imageFile", "can't stat spoolDir"), and counts the sessions and their sizes from the
  /// info files ("spoolDir does not exist", "internal error: can't read sessionInfo").
  explicit Store(const Config& config);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// The session directory name for `user` and session `name`: the user part, "-", then
  /// the name with '/' and '-' made '_'. The user part tells every user apart and never
  /// holds a '-', so it and the '-' are a prefix of all of one user's sessions and of no
  /// other user's. A user of 1 to 63 characters without '/' and '-' and not beginning with
  /// '%' is its own user part, with the name cut to 64 characters in all (the form
  /// directories have always had); any other user is "%" and the user with '%', '-', '/'
  /// and control bytes as %XX, with the name cut to 63 characters. Throws "user name too
  /// long for a session" when that part would exceed `kMaxUserPart` bytes.
  static String makeSessionId(const String& user, const String& name);
  /// Longest user part of a session id: the id must stay a valid file name.
  static constexpr size_t kMaxUserPart = 190;
  /// Whether `user` fits a session id (see makeSessionId).
  static bool canOwnSessions(const String& user);

  /// Opens the session `name` of `user` for `client`. Joins the session queue ("too many
  /// users at the same time"), waits for a free slot telling the client its rank ("Waiting
  /// for session cancelled." when it cancels), then registers the session. With `fresh` an
  /// existing session of that name is deleted first; otherwise it is reopened. On failure
  /// the client's queue entry is removed again; on success it stays until the session is
  /// unregistered. The caller owns the result.
  std::unique_ptr<Session> createSession(QueueClient& client, const String& user,
                                         const String& name, bool fresh);
  /// Removes `session` from the active table and its owner from the queue. Called by the
  /// session's destructor.
  void unregister(Session* session);
  /// Deletes the session directory `id`; "Cannot remove an active session." when it is open.
  void remove(const String& id);
  /// Writes `length` bytes to `fd` (a file inside a session), making room first. Failures:
  /// "bad file descriptor", "file to big", "hardware error", "unknown error", and "out of
  /// disk space" when nothing more can be deleted. The bytes written so far stay counted.
  void write(const char* buffer, int length, int fd);
  /// Appends to `out` the names of `user`'s sessions without the user prefix, at most `max`,
  /// in directory order; returns how many were added. "can't open spoolDir".
  int listSessions(const String& user, std::vector<String>& out, int max) const;
  /// The counters of the info file of `user`'s session `name`; all 0 when there is no such
  /// directory. "internal error: Cannot read sessionInfo." when the info file is unreadable.
  void getSessionInfo(const String& user, const String& name, int& files, int& tracks,
                      int& sizeInKBytes) const;
  /// spoolDir + "/" + `name`.
  File getSessionDir(const String& name) const;
  /// Deletes `path` and everything below it without following symbolic links, waiting
  /// while a writer is writing with its fifo not full. Errors are ignored.
  void removeTree(const String& path) const;
  /// Returns once no writer is writing with a fifo filled 99 percent or less, looking again
  /// after every pause.
  void waitWhileWriting() const;

  /// Installs the check `waitWhileWriting` asks: true while any writer is in the writing
  /// state with its fifo filled 99 percent or less. The writers' status table provides it;
  /// until then nothing pauses. `pause` is the time between two looks (one second).
  /// Called once at start-up, before any connection uses the store.
  void setWritingCheck(std::function<bool()> check,
                       std::chrono::milliseconds pause = std::chrono::seconds(1));

  /// The configuration the store was built from.
  const Config& config() const { return config_; }
  /// The session queue.
  WaitQueue& queue() { return queue_; }

  // Counters, each read under the store lock.

  /// Sum of the sizes of all sessions in KB.
  int sizeInKBytes() const;
  /// Upper limit for `sizeInKBytes`.
  int maxSizeInKBytes() const;
  /// Number of session directories, open or not.
  int sessionsTotal() const;
  /// Number of open sessions.
  int activeCount() const;
  /// Blocks that must stay free on the spool file system.
  int64_t reservedBlocks() const;
  /// Block size of the spool file system.
  int blockSize() const;
  /// Whether writer `n`'s image file lies on the spool file system.
  bool imageOnSpoolDevice(int n) const;
  /// The spool directory.
  const File& spoolDir() const { return spoolDir_; }

 private:
  std::unique_ptr<Session> createSession2(QueueClient& client, const String& id, bool fresh);
  std::unique_ptr<Session> createSession3(QueueClient& client, const String& id, bool fresh);
  bool isActive(const String& id) const;
  void removeSession(const String& id);
  /// Deletes old sessions until the limits hold; returns how many went.
  int freeSpace();
  void removeOldestSession();
  int64_t blocks(int64_t bytes) const;
  String imageFile(int n) const;

  const Config& config_;
  mutable std::mutex lock_;  // guards everything below except queue_ and spoolDir_
  const File spoolDir_;
  int maxOpenSessions_ = 0;
  int activeCount_ = 0;
  int sessionsTotal_ = 0;
  std::vector<Session*> active_;  // maxOpenSessions_ slots; an empty slot is null
  WaitQueue queue_;
  int blockSize_ = 0;
  int64_t reservedBlocks_ = 0;
  int maxSizeInKBytes_ = 0;
  int sizeInKBytes_ = 0;
  std::array<bool, kMaxWriters> imageOnSpoolDevice_{};
  int writerCount_ = 0;
  std::function<bool()> writingCheck_;
  std::chrono::milliseconds writingPause_{std::chrono::seconds(1)};
};

/// The store of the process; null until `main` builds it (only when the configuration is
/// not in error).
extern Store* theStore;
