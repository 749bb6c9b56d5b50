// The spool store: the directory of all sessions, which of them are open, how much room
// they take, and the one place through which session data reaches the disk.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "config/File.h"
#include "core/Mutex.h"
#include "core/String.h"
#include "storage/WaitQueue.h"

class Config;
class QueueClient;
class Session;

/// Owns the spool directory. Sessions are opened through the session queue, so that at
/// most `maxOpenSessions` are open at once; the store keeps the total size of all sessions
/// and deletes the least recently used inactive ones when the size limit or the free-space
/// reserve would be broken, but only when the piece then fits (the chosen ones are given
/// back otherwise) and, for a temporary session's piece, only temporary ones.
///
/// Thread safety. `lock_` guards the active table, the counters and the free-space
/// bookkeeping, and it is held while a session to delete is chosen and renamed out of the
/// way (to a name of `kRemovingPrefix`, which no session id has and every scan skips); the
/// tree is deleted after the lock is released, and the pauses for a writer's fifo happen
/// outside it too, so no upload and no status page waits for a deletion. The blocks of a
/// tree renamed but not yet deleted count as free, so other writers do not evict more for
/// the same shortage. A write takes the lock twice, briefly: to reserve
/// its bytes (quota, free space, eviction) and to settle them; the data itself moves
/// without it, so uploads of all connections run side by side. The queue has its own lock.
/// The only nesting is the store lock, then the queue lock; the queue lock is never held
/// while the store lock is taken. `listSessions` and `getSessionInfo` read the file system
/// without a lock.
class Store {
 public:
  /// Most writers whose image file the store watches.
  static constexpr int kMaxWriters = 10;
  /// Name of the info file in every session directory.
  static constexpr const char* kInfoName = "Kilnhost.info";
  /// Name of the empty file that marks a temporary session's directory: the session lives
  /// only as long as the connection that opened it, and the next start of the store removes
  /// what a run that ended without closing its connections left.
  static constexpr const char* kTemporaryName = "Kilnhost.temporary";
  /// Start of the name a session directory is renamed to before it is deleted. No session
  /// id starts so: "%.removing" would be the escaped user part of ".removing", which is a
  /// plain user and so never escaped. The start-up deletes what a run left of these.
  static constexpr const char* kRemovingPrefix = "%.removing-";

  /// Reads its settings from `config` (which must outlive the store): creates the writers'
  /// image files unless images are made on the fly ("can't create imageFile", "can't stat
  /// imageFile", "can't stat spoolDir"), and counts the sessions and their sizes from the
  /// info files ("spoolDir does not exist", "internal error: can't read sessionInfo").
  /// Temporary sessions (`kTemporaryName`) are all left by an earlier run, as no session
  /// is open yet: they are removed first, each with a log record, and not counted. What the
  /// store and its sessions report goes to `log` (not owned, outlives the store).
  Store(const Config& config, Log& log);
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
  /// for session cancelled." when it cancels), then registers the session. A `name` that
  /// fails `Session::checkName` is refused first ("invalid file name"). With `fresh` an
  /// existing session of that name is deleted first; otherwise it is reopened. On failure
  /// the client's queue entry is removed again; on success it stays until the session is
  /// unregistered. A `temporary` session's directory gets the mark `kTemporaryName`, any
  /// other loses it. The caller owns the result.
  std::unique_ptr<Session> createSession(QueueClient& client, const String& user,
                                         const String& name, bool fresh,
                                         bool temporary = false);
  /// Removes `session` from the active table and its owner from the queue. Called by the
  /// session's destructor.
  void unregister(Session* session) EXCLUDES(lock_);
  /// Deletes the session directory `id`; "Cannot remove an active session." when it is open.
  /// The directory is counted out and renamed under the lock and deleted after it.
  void remove(const String& id) EXCLUDES(lock_);
  /// Writes `length` bytes to `fd` (a file inside a session), making room first: old
  /// sessions go only when the piece then fits, and for a `temporary` session's piece (an
  /// anonymous client's) only other temporary sessions go, never an account's. Failures:
  /// "bad file descriptor", "file to big", "hardware error", "unknown error", and "out of
  /// disk space" when the piece does not fit even with every session it may take gone
  /// (none is deleted then), or when the disk stays full with room found on it. The bytes
  /// written so far stay counted, and so does the size of a piece that was refused.
  void write(const char* buffer, int length, int fd, bool temporary = false) EXCLUDES(lock_);
  /// Counts one new entry of a session (a directory, a file, a link) before it is made:
  /// `entryKBytes` more in the store's size and one block of the free space, room made
  /// first as for a write ("out of disk space" when nothing more can be deleted). Every
  /// entry takes room on the disk, and work for the programs that read the tree, whatever
  /// data it holds. `temporary` as for `write`.
  void addEntry(bool temporary = false) EXCLUDES(lock_);
  /// What one entry counts: one block of the spool file system in KB, at least 1.
  int entryKBytes() const;
  /// As `write`, for `length` bytes waiting in the pipe whose read end is `pipe`: they move
  /// into `fd` without passing through this process.
  void writeFromPipe(int pipe, int length, int fd, bool temporary = false) EXCLUDES(lock_);
  /// Appends to `out` the names of `user`'s sessions without the user prefix, at most `max`,
  /// in directory order; returns how many were added. "can't open spoolDir".
  int listSessions(const String& user, std::vector<String>& out, int max) const;
  /// The counters of the info file of `user`'s session `name`; all 0 when there is no such
  /// directory. "internal error: Cannot read sessionInfo." when the info file is unreadable.
  void getSessionInfo(const String& user, const String& name, int& files, int& tracks,
                      int& sizeInKBytes) const;
  /// spoolDir + "/" + `name`.
  File getSessionDir(const String& name) const;
  /// Deletes `path` and everything below it without following symbolic links, pausing
  /// while a writer's fifo is in danger (`waitWhileWriting`). Errors are ignored.
  void removeTree(const String& path) const;
  /// Returns once no writer's fifo is in danger (the check of `setWritingCheck`), looking
  /// again after every pause. The client the calling thread serves
  /// (`PauseClient::serving`) is told when the pause begins and when it ends, and watched
  /// for hanging up meanwhile: then the pause ends at once with "the client hung up during
  /// the pause", or, without `endsWithClient` (a deletion, which is finished once begun),
  /// goes on without the client.
  void waitWhileWriting(bool endsWithClient = true) const;

  /// Installs the check `waitWhileWriting` asks: true while any writer is writing with its
  /// fifo low enough to be in danger. The writers' status table provides it; until then
  /// nothing pauses. `pause` is the time between two looks (one second); a client that
  /// hangs up is noticed at once within it. Called once at start-up, before any connection
  /// uses the store.
  void setWritingCheck(std::function<bool()> check,
                       std::chrono::milliseconds pause = std::chrono::seconds(1));

  /// The configuration the store was built from.
  const Config& config() const { return config_; }
  /// The session queue.
  WaitQueue& queue() { return queue_; }

  // Counters, each read under the store lock.

  /// Sum of the sizes of all sessions in KB.
  int sizeInKBytes() const EXCLUDES(lock_);
  /// Upper limit for `sizeInKBytes`.
  int maxSizeInKBytes() const EXCLUDES(lock_);
  /// Number of session directories, open or not.
  int sessionsTotal() const EXCLUDES(lock_);
  /// Number of open sessions.
  int activeCount() const EXCLUDES(lock_);
  /// Blocks that must stay free on the spool file system.
  int64_t reservedBlocks() const;
  /// Block size of the spool file system.
  int blockSize() const;
  /// Whether writer `n`'s image file lies on the spool file system.
  bool imageOnSpoolDevice(int n) const;
  /// The spool directory.
  const File& spoolDir() const { return spoolDir_; }

 private:
  /// A session directory renamed to its `kRemovingPrefix` name under the lock, to be
  /// deleted after it.
  struct Detached {
    String path;      // the name it has now; empty when there was no directory
    String logLine;   // "remove(<the directory's own path>)"
    int64_t blocks;   // what its info file said it takes, counted as free until deleted
    String home;      // the directory's own path
    int sizeKBytes;   // what was taken out of `sizeInKBytes_`
    bool counted;     // it was one of `sessionsTotal_`
  };
  using DetachedList = std::vector<Detached>;

  /// Waits in the session queue until a slot is free, then takes the lock and creates.
  std::unique_ptr<Session> createSessionWhenServed(QueueClient& client, const String& id,
                                                   bool fresh, bool temporary) EXCLUDES(lock_);
  /// Opens session `id` in a free slot: `fresh` removes an old session of that id first
  /// (renamed into `detached`, deleted after the lock), otherwise an old one is taken up
  /// again.
  std::unique_ptr<Session> createSessionLocked(QueueClient& client, const String& id, bool fresh,
                                               bool temporary, DetachedList& detached)
      REQUIRES(lock_);
  bool isActive(const String& id) const REQUIRES(lock_);
  /// Takes session `id` out of the counters and renames its directory out of the way.
  void detachSession(const String& id, DetachedList& detached) REQUIRES(lock_);
  /// Gives the sessions `detached` holds from index `from` on their names and their counts
  /// back: they were chosen for a piece that does not fit all the same.
  void restoreDetached(DetachedList& detached, size_t from) REQUIRES(lock_);
  /// Deletes the trees `detached` names, pausing for a writer, then takes their blocks out
  /// of the free-space bookkeeping. Takes the lock only for that last step.
  void deleteDetached(DetachedList& detached) EXCLUDES(lock_);
  /// Counts a piece of `length` bytes about to be written, making room for it first
  /// (deleting old sessions, `temporary` as for `write`); the piece is in flight until
  /// `settle`. Takes the lock.
  void reserve(int64_t length, bool temporary) EXCLUDES(lock_);
  /// Ends the flight of a piece reserved with `reserve(length)`. Takes the lock.
  void settle(int64_t length) EXCLUDES(lock_);
  /// Writes a piece of `length` bytes with `move`, which moves the bytes from offset `done`
  /// on and returns what write() would: reserves the piece, moves it without the lock
  /// (taking it only to make room when the file system is full), and settles it.
  void writePiece(int length, bool temporary, const std::function<ssize_t(int done)>& move)
      EXCLUDES(lock_);
  /// Detaches old sessions until the limits hold with `pieceBlocks` more taken; returns
  /// how many went. With `temporary` only temporary sessions may go. When the limits do
  /// not hold with every session it may take gone, it throws "out of disk space" and
  /// every session stays. Looks at the file system only when the bookkeeping says room
  /// may be short.
  int freeSpace(int64_t pieceBlocks, bool temporary, DetachedList& detached) REQUIRES(lock_);
  /// Reads the free blocks of the spool file system and the room the image files still
  /// need.
  void measureFreeSpace() REQUIRES(lock_);
  /// Detaches the least recently used inactive session (with `temporaryOnly`, the least
  /// recently used temporary one); false when there is none.
  bool detachOldestSession(DetachedList& detached, bool temporaryOnly) REQUIRES(lock_);
  int64_t blocks(int64_t bytes) const;
  String imageFile(int n) const;

  const Config& config_;
  Log& log_;
  mutable Mutex lock_;
  const File spoolDir_;
  const int maxOpenSessions_ = 0;
  int activeCount_ GUARDED_BY(lock_) = 0;
  int sessionsTotal_ GUARDED_BY(lock_) = 0;
  // maxOpenSessions_ slots; an empty slot is null
  std::vector<Session*> active_ GUARDED_BY(lock_);
  WaitQueue queue_;
  // Set by the constructor, read-only after it.
  int blockSize_ = 0;
  int64_t reservedBlocks_ = 0;
  int maxSizeInKBytes_ GUARDED_BY(lock_) = 0;
  int sizeInKBytes_ GUARDED_BY(lock_) = 0;
  // Free space as the bookkeeping knows it: measured (statfs) at start-up and whenever it
  // may be short, and counted down by every piece reserved since.
  int64_t measuredFreeBlocks_ GUARDED_BY(lock_) = 0;  // f_bavail at the last measurement
  // the reserve plus the room the image files still need
  int64_t neededBlocks_ GUARDED_BY(lock_) = 0;
  // taken since the last measurement (with those in flight)
  int64_t blocksSinceMeasure_ GUARDED_BY(lock_) = 0;
  int64_t bytesSinceMeasure_ GUARDED_BY(lock_) = 0;  // written since the last measurement
  int64_t inFlightBlocks_ GUARDED_BY(lock_) = 0;     // reserved by pieces not yet settled
  int64_t detachedBlocks_ GUARDED_BY(lock_) = 0;     // of trees renamed, not yet deleted
  int detachCount_ GUARDED_BY(lock_) = 0;            // numbers the renamed names
  bool measureDue_ GUARDED_BY(lock_) = true;
  // Set by the constructor, read-only after it.
  std::array<bool, kMaxWriters> imageOnSpoolDevice_{};
  int writerCount_ = 0;
  // Installed once before the store is shared, read without the lock.
  std::function<bool()> writingCheck_;
  std::chrono::milliseconds writingPause_{std::chrono::seconds(1)};
};
