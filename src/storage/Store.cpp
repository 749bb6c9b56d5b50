#include "storage/Store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "storage/PauseClient.h"
#include "storage/QueueClient.h"
#include "storage/Session.h"

namespace {

// The free space is looked at again after this much was written, so that whatever else
// fills the spool file system is noticed in time.
constexpr int64_t kRemeasureBytes = int64_t{256} << 20;

// Closes a directory stream on every path out of a scan.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

int64_t kilobytes(int64_t bytes) { return (bytes + 1023) / 1024; }

bool isDotEntry(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool isDetachedName(const char* name) {
  return std::strncmp(name, Store::kRemovingPrefix, std::strlen(Store::kRemovingPrefix)) == 0;
}

}  // namespace

Store::Store(const Config& config, Log& log)
    : config_(config),
      log_(log),
      spoolDir_(config.spoolDir()),
      maxOpenSessions_(std::max(1, config.maxOpenSessions())),
      active_(static_cast<size_t>(maxOpenSessions_), nullptr),
      queue_(config.maxOpenConnections(), log) {
  const char* spool = spoolDir_.getPath().c_str();
  struct statfs fs;
  if (::statfs(spool, &fs) != 0) throw Exception("spoolDir does not exist");
  blockSize_ = static_cast<int>(fs.f_bsize);
  if (blockSize_ <= 0) blockSize_ = 1;
  reservedBlocks_ = int64_t{config.reservedMBytes()} * 1048576 / blockSize_;
  maxSizeInKBytes_ = config.maxMBytesInSpoolDir() * 1024;
  sizeInKBytes_ = 0;
  writerCount_ = std::min(config.writerCount(), kMaxWriters);

  if (!config.imageOnTheFly()) {
    for (int n = 0; n < writerCount_; ++n) {
      String image = imageFile(n);
      int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) throw Exception("can't create imageFile");
      ::close(fd);
      struct stat imageStat;
      if (::stat(image.c_str(), &imageStat) != 0) {
        throw Exception("can't stat imageFile");
      }
      struct stat spoolStat;
      if (::stat(spool, &spoolStat) != 0) throw Exception("can't stat spoolDir");
      log_.info("imageFileDevice = %d, spoolDirDevice = %d", static_cast<int>(imageStat.st_dev),
                static_cast<int>(spoolStat.st_dev));
      imageOnSpoolDevice_[static_cast<size_t>(n)] = imageStat.st_dev == spoolStat.st_dev;
      if (imageOnSpoolDevice_[static_cast<size_t>(n)]) {
        maxSizeInKBytes_ -= config.maxMBytesPerSession() * 1024;
      }
    }
  }

  DirHandle dir(::opendir(spool));
  if (!dir) throw Exception("spoolDir does not exist");
  while (const dirent* e = ::readdir(dir.get())) {
    if (isDotEntry(e->d_name)) continue;
    File entry(emptyString + spoolDir_.getPath() + "/" + e->d_name);
    if (isDetachedName(e->d_name)) {
      // A deletion an earlier run did not finish; it was logged then.
      removeTree(entry.getPath());
      continue;
    }
    if (Session::isTemporary(entry)) {
      // No pause for a writer: none has started yet.
      removeTree(entry.getPath());
      log_.log(1, emptyString + "removed the temporary session " + entry.getPath() +
                      " left by an earlier run");
      continue;
    }
    if (!Session::hasInfo(entry)) continue;
    int size = Session::readInfoSize(entry);
    if (size < 0) throw Exception("internal error: can't read sessionInfo");
    ++sessionsTotal_;
    sizeInKBytes_ += size;
  }
  log_.info("sessionsTotal=%d, sizeInKBytes = %d, reservedBlocks = %lld", sessionsTotal_,
            sizeInKBytes_, static_cast<long long>(reservedBlocks_));
  // Nothing else sees the store yet; the lock only tells the analysis so.
  MutexLock hold(lock_);
  measureFreeSpace();
}

Store::~Store() = default;

namespace {

char mappedNameChar(char c) { return c == '/' || c == '-' ? '_' : c; }

bool isPlainUser(std::string_view user) {
  return !user.empty() && user.size() <= 63 && user[0] != '%' &&
         user.find_first_of("/-") == std::string_view::npos;
}

// The user part of the ids of `user`: itself when plain, else its escaped form after "%".
std::string userPart(std::string_view user) {
  if (isPlainUser(user)) return std::string(user);
  std::string part = "%";
  for (char c : user) {
    unsigned char b = static_cast<unsigned char>(c);
    if (c == '%' || c == '-' || c == '/' || b < 32 || b == 127) {
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", b);
      part += escape;
    } else {
      part += c;
    }
  }
  return part;
}

}  // namespace

String Store::makeSessionId(const String& user, const String& name) {
  std::string id = userPart(user.view());
  if (id.size() > kMaxUserPart) throw Exception("user name too long for a session");
  const size_t limit = isPlainUser(user.view()) ? 64 : id.size() + 1 + 63;
  id += '-';
  for (char c : name.view()) {
    if (id.size() >= limit) break;
    id += mappedNameChar(c);
  }
  return String(id);
}

bool Store::canOwnSessions(const String& user) {
  return userPart(user.view()).size() <= kMaxUserPart;
}

String Store::imageFile(int n) const {
  return emptyString + spoolDir_.getPath() + "/cdimage" + n + ".iso";
}

std::unique_ptr<Session> Store::createSession(QueueClient& client, const String& user,
                                              const String& name, bool fresh,
                                              bool temporary) {
  Session::checkName(name);
  String id = makeSessionId(user, name);
  queue_.enqueue(client.queueId());
  try {
    return createSessionWhenServed(client, id, fresh, temporary);
  } catch (...) {
    queue_.dequeue(client.queueId());
    throw;
  }
}

std::unique_ptr<Session> Store::createSessionWhenServed(QueueClient& client, const String& id,
                                                        bool fresh, bool temporary) {
  if (queue_.waitForService(client, maxOpenSessions_ - 1)) {
    throw Exception("Waiting for session cancelled.");
  }
  DetachedList detached;
  std::unique_ptr<Session> session;
  try {
    MutexLock hold(lock_);
    session = createSessionLocked(client, id, fresh, temporary, detached);
  } catch (...) {
    deleteDetached(detached);
    throw;
  }
  // The old tree of a fresh session goes after the lock: the new one is already in place.
  deleteDetached(detached);
  return session;
}

std::unique_ptr<Session> Store::createSessionLocked(QueueClient& client, const String& id,
                                               bool fresh, bool temporary,
                                               DetachedList& detached) {
  if (isActive(id)) throw Exception("The session ID is already active.");
  // The slot is found before the session exists: a session destroyed here would unregister
  // itself under the lock this thread already holds.
  auto slot = std::find(active_.begin(), active_.end(), nullptr);
  if (slot == active_.end()) throw Exception("internal error in Store::createSession3");

  File dir(emptyString + spoolDir_.getPath() + "/" + id);
  bool isNew = true;
  if (Session::hasInfo(dir)) {
    if (fresh) {
      detachSession(id, detached);
    } else {
      time_t now = std::time(nullptr);
      if (now > 0) {
        struct timespec times[2] = {{now, 0}, {now, 0}};
        if (::utimensat(AT_FDCWD, dir.getPath().c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
          log_.log(1, Exception::withReason(errno, "Store: cannot set the time of %s",
                                            dir.getPath().c_str())
                          .message);
        }
      }
      isNew = false;
    }
  } else {
    struct stat st;
    if (::lstat(dir.getPath().c_str(), &st) == 0) throw Exception("Cannot get session directory.");
  }
  auto session =
      std::make_unique<Session>(log_, *this, client.queueId(), id, dir.getPath(), temporary);
  if (isNew) ++sessionsTotal_;
  *slot = session.get();
  ++activeCount_;
  return session;
}

bool Store::isActive(const String& id) const {
  for (const Session* s : active_) {
    if (s != nullptr && s->id() == id) return true;
  }
  return false;
}

void Store::unregister(Session* session) {
  MutexLock hold(lock_);
  auto slot = std::find(active_.begin(), active_.end(), session);
  if (slot != active_.end()) {
    *slot = nullptr;
    --activeCount_;
  } else {
    log_.info("internal error in Store::unregister");
  }
  queue_.dequeue(session->owner());
}

void Store::remove(const String& id) {
  DetachedList detached;
  {
    MutexLock hold(lock_);
    if (isActive(id)) throw Exception("Cannot remove an active session.");
    detachSession(id, detached);
  }
  deleteDetached(detached);
}

void Store::detachSession(const String& id, DetachedList& detached) {
  File dir(emptyString + spoolDir_.getPath() + "/" + id);
  int64_t sizeBlocks = 0;
  int size = 0;
  const bool counted = Session::hasInfo(dir);
  if (counted) {
    --sessionsTotal_;
    size = std::min(sizeInKBytes_, std::max(0, Session::readInfoSize(dir)));
    sizeInKBytes_ -= size;
    sizeBlocks = blocks(int64_t{size} * 1024);
  }
  String line = emptyString + "remove(" + dir.getPath() + ")";
  log_.log(3, line);
  String path = emptyString + spoolDir_.getPath() + "/" + kRemovingPrefix + ++detachCount_ +
                "-" + id;
  if (::rename(dir.getPath().c_str(), path.c_str()) != 0) {
    // Nothing there (ENOENT), or it cannot move: then it is deleted where it is.
    path = errno == ENOENT ? String() : dir.getPath();
  }
  if (path.length() == 0) sizeBlocks = 0;
  detachedBlocks_ += sizeBlocks;
  detached.push_back(Detached{path, line, sizeBlocks, dir.getPath(), size, counted});
}

void Store::restoreDetached(DetachedList& detached, size_t from) {
  DetachedList stuck;
  while (detached.size() > from) {
    Detached d = std::move(detached.back());
    detached.pop_back();
    if (d.path.length() == 0) continue;  // nothing was there to give back
    if (!d.path.equals(d.home) && ::rename(d.path.c_str(), d.home.c_str()) != 0) {
      log_.log(1,
               emptyString + "cannot give " + d.home + " its name back: " + std::strerror(errno));
      stuck.push_back(std::move(d));
      continue;
    }
    log_.log(3, emptyString + "kept " + d.home + ": the piece would not fit without it either");
    detachedBlocks_ -= d.blocks;
    if (d.counted) {
      ++sessionsTotal_;
      sizeInKBytes_ += d.sizeKBytes;
    }
  }
  for (Detached& d : stuck) detached.push_back(std::move(d));
}

void Store::deleteDetached(DetachedList& detached) {
  if (detached.empty()) return;
  int64_t freed = 0;
  for (const Detached& d : detached) {
    if (d.path.length() > 0) removeTree(d.path);
    log_.log(3, d.logLine);
    freed += d.blocks;
  }
  detached.clear();
  MutexLock hold(lock_);
  detachedBlocks_ -= freed;
  measureDue_ = true;
}

void Store::removeTree(const String& path) const {
  // A deletion, once begun, is finished: a client that hangs up meanwhile is let go.
  File(path).removeTree([this] { waitWhileWriting(false); });
}

void Store::waitWhileWriting(bool endsWithClient) const {
  // The check is installed once, before the store is published to the connections, so it
  // is read without a lock.
  if (!writingCheck_ || !writingCheck_()) return;
  PauseClient* client = PauseClient::serving();
  if (client != nullptr) client->pauseBegins();
  do {
    if (client == nullptr) {
      std::this_thread::sleep_for(writingPause_);
    } else if (client->waitForHangUp(writingPause_)) {
      // Its connection, its session and its place are freed now, not after the write.
      log_.log(2, "the client hung up during a pause for a disc being written");
      if (endsWithClient) throw Exception("the client hung up during the pause");
      client = nullptr;
    }
  } while (writingCheck_());
  if (client != nullptr) client->pauseEnded();
}

void Store::setWritingCheck(std::function<bool()> check, std::chrono::milliseconds pause) {
  writingCheck_ = std::move(check);
  writingPause_ = pause;
}

void Store::write(const char* buffer, int length, int fd, bool temporary) {
  writePiece(length, temporary, [&](int done) {
    return ::write(fd, buffer + done, static_cast<size_t>(length - done));
  });
}

void Store::writeFromPipe(int pipe, int length, int fd, bool temporary) {
  writePiece(length, temporary, [&](int done) {
    return ::splice(pipe, nullptr, fd, nullptr, static_cast<size_t>(length - done), SPLICE_F_MOVE);
  });
}

void Store::addEntry(bool temporary) {
  waitWhileWriting();
  // An entry is made at once after it is counted: reserved and settled in one go.
  reserve(blockSize_, temporary);
  settle(blockSize_);
}

int Store::entryKBytes() const { return static_cast<int>(kilobytes(blockSize_)); }

void Store::writePiece(int length, bool temporary, const std::function<ssize_t(int done)>& move) {
  // A running CD write gets the disk first. The pause is taken before the lock, so other
  // connections can still settle their pieces meanwhile.
  waitWhileWriting();
  reserve(length, temporary);
  struct Settle {
    Store& store;
    int64_t length;
    ~Settle() { store.settle(length); }
  } settle{*this, length};
  int done = 0;
  bool fullWithRoom = false;
  while (done < length) {
    ssize_t n = move(done);
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    switch (n < 0 ? errno : 0) {
      case EBADF:
        throw Exception("bad file descriptor");
      case EFBIG:
        throw Exception("file to big");
      case EIO:
        throw Exception("hardware error");
      case ENOSPC: {
        // The file system is full whatever the bookkeeping says (something else filled
        // it): it is measured again and room made as for a reservation (the piece counts
        // as taken already). When the measurement finds room all the same, no session
        // that goes would make the write fit: it is tried once more (the room may have
        // come meanwhile), and then "out of disk space", with nothing deleted for it.
        DetachedList detached;
        try {
          MutexLock hold(lock_);
          measureDue_ = true;
          if (freeSpace(0, temporary, detached) == 0) {
            if (fullWithRoom) throw Exception("out of disk space");
            fullWithRoom = true;
          }
        } catch (...) {
          deleteDetached(detached);
          throw;
        }
        deleteDetached(detached);
        break;
      }
      default:
        throw Exception("unknown error");
    }
  }
}

void Store::reserve(int64_t length, bool temporary) {
  DetachedList detached;
  try {
    MutexLock hold(lock_);
    if (length > 0) sizeInKBytes_ += static_cast<int>(kilobytes(length));
    const int64_t pieceBlocks = blocks(length);
    freeSpace(pieceBlocks, temporary, detached);
    inFlightBlocks_ += pieceBlocks;
    blocksSinceMeasure_ += pieceBlocks;
    bytesSinceMeasure_ += length;
  } catch (...) {
    // Nothing is detached after "out of disk space"; what is left failed to get its name
    // back and goes as chosen.
    deleteDetached(detached);
    throw;
  }
  // The piece is written once the room is really there.
  deleteDetached(detached);
}

void Store::settle(int64_t length) {
  MutexLock hold(lock_);
  inFlightBlocks_ -= blocks(length);
}

int64_t Store::blocks(int64_t bytes) const {
  return bytes <= 0 ? 0 : (bytes - 1) / blockSize_ + 1;
}

void Store::measureFreeSpace() {
  struct statfs fs;
  if (::statfs(spoolDir_.getPath().c_str(), &fs) != 0) {
    throw Exception("can't stat spoolDir");
  }
  int64_t imageReserve = 0;
  if (!config_.imageOnTheFly()) {
    for (int n = 0; n < writerCount_; ++n) {
      if (!imageOnSpoolDevice_[static_cast<size_t>(n)]) continue;
      imageReserve += blocks(int64_t{config_.maxMBytesPerSession()} * 1048576);
      struct stat st;
      if (::stat(imageFile(n).c_str(), &st) == 0) imageReserve -= blocks(st.st_size);
    }
  }
  measuredFreeBlocks_ = static_cast<int64_t>(fs.f_bavail);
  neededBlocks_ = imageReserve + reservedBlocks_;
  // Pieces in flight may or may not be on the disk yet: they count as taken, so the
  // estimate errs on the safe side until they settle.
  blocksSinceMeasure_ = inFlightBlocks_;
  bytesSinceMeasure_ = 0;
  measureDue_ = false;
}

int Store::freeSpace(int64_t pieceBlocks, bool temporary, DetachedList& detached) {
  const size_t before = detached.size();
  int removed = 0;
  for (;;) {
    // An image file growing on the spool takes free blocks and image reserve alike, so it
    // changes nothing here; anything else that fills the file system is seen at the next
    // periodic look, or at once when a write meets a full disk.
    // The blocks of trees renamed for deletion count as free already.
    if (measureDue_ || bytesSinceMeasure_ >= kRemeasureBytes ||
        measuredFreeBlocks_ + detachedBlocks_ - blocksSinceMeasure_ - pieceBlocks <=
            neededBlocks_) {
      measureFreeSpace();
    }
    const int64_t free = measuredFreeBlocks_ + detachedBlocks_ - blocksSinceMeasure_;
    if (free - pieceBlocks > neededBlocks_ && sizeInKBytes_ <= maxSizeInKBytes_) return removed;
    log_.detail("freeSpace: free = %lld, reserved = %lld", static_cast<long long>(free),
                static_cast<long long>(neededBlocks_));
    if (sizeInKBytes_ > maxSizeInKBytes_) {
      log_.detail("sizeInKBytes = %d, maxSizeInKBytes = %d", sizeInKBytes_, maxSizeInKBytes_);
    }
    if (!detachOldestSession(detached, temporary)) {
      // Even with every session it may take gone the piece does not fit: none of them goes
      // for a write that fails all the same.
      restoreDetached(detached, before);
      measureDue_ = true;
      throw Exception("out of disk space");
    }
    measureDue_ = true;
    ++removed;
  }
}

bool Store::detachOldestSession(DetachedList& detached, bool temporaryOnly) {
  DirHandle dir(::opendir(spoolDir_.getPath().c_str()));
  if (!dir) throw Exception("can't open spoolDir");
  std::optional<String> oldest;
  time_t oldestTime = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    if (isDotEntry(e->d_name) || isDetachedName(e->d_name)) continue;
    String name(e->d_name);
    if (isActive(name)) continue;
    File entry(emptyString + spoolDir_.getPath() + "/" + name);
    if (!Session::hasInfo(entry)) continue;
    // An anonymous client's upload never takes the saved session of an account.
    if (temporaryOnly && !Session::isTemporary(entry)) continue;
    struct stat st;
    if (::stat(entry.getPath().c_str(), &st) != 0) continue;
    if (!oldest || st.st_mtime < oldestTime) {
      oldest = name;
      oldestTime = st.st_mtime;
    }
  }
  dir.reset();
  if (!oldest) return false;
  detachSession(*oldest, detached);
  return true;
}

int Store::listSessions(const String& user, std::vector<String>& out, int max) const {
  const String prefix = makeSessionId(user, "");
  DirHandle dir(::opendir(spoolDir_.getPath().c_str()));
  if (!dir) throw Exception("can't open spoolDir");
  int found = 0;
  while (found < max) {
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) break;
    if (isDotEntry(e->d_name) || isDetachedName(e->d_name)) continue;
    std::string_view name(e->d_name);
    if (name.substr(0, static_cast<size_t>(prefix.length())) != prefix.view()) continue;
    out.emplace_back(name.substr(static_cast<size_t>(prefix.length())));
    ++found;
  }
  return found;
}

void Store::getSessionInfo(const String& user, const String& name, int& files, int& tracks,
                           int& sizeInKBytes) const {
  File dir = getSessionDir(makeSessionId(user, name));
  log_.log(3, emptyString + "dir = " + dir.getPath());
  files = tracks = sizeInKBytes = 0;
  if (!dir.exists()) return;
  if (!Session::readInfo(dir, files, tracks, sizeInKBytes)) {
    throw Exception("internal error: Cannot read sessionInfo.");
  }
}

File Store::getSessionDir(const String& name) const {
  return File(emptyString + spoolDir_.getPath() + "/" + name);
}

int Store::sizeInKBytes() const {
  MutexLock hold(lock_);
  return sizeInKBytes_;
}

int Store::maxSizeInKBytes() const {
  MutexLock hold(lock_);
  return maxSizeInKBytes_;
}

int Store::sessionsTotal() const {
  MutexLock hold(lock_);
  return sessionsTotal_;
}

int Store::activeCount() const {
  MutexLock hold(lock_);
  return activeCount_;
}

int64_t Store::reservedBlocks() const { return reservedBlocks_; }

int Store::blockSize() const { return blockSize_; }

bool Store::imageOnSpoolDevice(int n) const {
  return n >= 0 && n < kMaxWriters && imageOnSpoolDevice_[static_cast<size_t>(n)];
}
