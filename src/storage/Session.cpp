#include "storage/Session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/Config.h"
#include "core/AnnouncedBytes.h"
#include "core/Exception.h"
#include "core/FileIO.h"
#include "core/InputStream.h"
#include "core/Log.h"
#include "media/AudioToWAV.h"
#include "storage/Store.h"

namespace {

// Uploads move in pieces of up to this size through memory (small uploads, and streams
// without a socket underneath), or of up to a pipe's capacity from a socket straight into
// the file: few system calls and few visits to the store's lock per megabyte.
constexpr int kPiece = 256 * 1024;
constexpr int kPipeSize = 1024 * 1024;
// Below this an upload is not worth setting up a pipe for.
constexpr int64_t kSpliceAtLeast = 64 * 1024;
// While a long upload runs, the info file is rewritten whenever the data passes the size it
// records, and then records this much more: after a kill it never claims less than the
// disk holds, and it costs one small file per megabyte.
constexpr int kInfoLookaheadKB = 1024;

// 64-bit: an announced size may be far beyond what an int holds in KB.
int64_t kilobytes(int64_t bytes) { return (bytes + 1023) / 1024; }

bool isLink(const String& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// False, with errno set, when the times cannot be set.
[[nodiscard]] bool setTimes(const String& path, time_t mtime) {
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// True when `name` has no component but empty ones and ".": it names the data track itself,
// which no file, link or removal may replace.
bool namesTrackItself(const String& name) {
  const std::string& n = name.str();
  size_t i = 0;
  while (i < n.size()) {
    size_t end = n.find('/', i);
    if (end == std::string::npos) end = n.size();
    if (end - i > 1 || (end - i == 1 && n[i] != '.')) return false;
    i = end + 1;
  }
  return true;
}

// A name for a file, link or removal: a valid name that does not stand for the track.
void refuseTrackItself(const String& name) {
  Session::checkName(name);
  if (namesTrackItself(name)) throw Exception("invalid file name");
}

String infoPath(const File& dir) { return emptyString + dir.getPath() + "/" + Store::kInfoName; }

String temporaryMarkPath(const File& dir) {
  return emptyString + dir.getPath() + "/" + Store::kTemporaryName;
}

// Makes or removes the mark of a temporary session in `dir`.
void markTemporary(Log& log, const File& dir, bool temporary) {
  String path = temporaryMarkPath(dir);
  if (!temporary) {
    ::unlink(path.c_str());
    return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    log.log(1, emptyString + "cannot mark the temporary session " + dir.getPath());
    return;
  }
  ::close(fd);
}

// Splits an info line the way configuration lines are split and takes the three counters.
void parseInfoLine(const char* line, int& files, int& tracks, int& sizeInKBytes) {
  if (line[0] == '#') return;
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  const char* keyStart = p;
  while (*p != '\0' && *p != '\n' && *p != ' ' && *p != '\t' && *p != '=') ++p;
  String key(std::string_view(keyStart, static_cast<size_t>(p - keyStart)));
  while (*p == ' ' || *p == '\t' || *p == '=') ++p;
  const char* valueStart = p;
  while (*p != '\0' && *p != '\n') ++p;
  while (p > valueStart && (p[-1] == ' ' || p[-1] == '\t')) --p;
  std::string value(valueStart, static_cast<size_t>(p - valueStart));
  int* target = key.equalsIgnoreCase("files")          ? &files
                : key.equalsIgnoreCase("tracks")       ? &tracks
                : key.equalsIgnoreCase("sizeInKBytes") ? &sizeInKBytes
                                                       : nullptr;
  if (target != nullptr) std::sscanf(value.c_str(), "%d", target);
}

// Writes the counters once a public operation ends, however it ends.
class InfoSync {
 public:
  explicit InfoSync(std::function<void()> sync) : sync_(std::move(sync)) {}
  ~InfoSync() { sync_(); }
  InfoSync(const InfoSync&) = delete;
  InfoSync& operator=(const InfoSync&) = delete;

 private:
  std::function<void()> sync_;
};

}  // namespace

void Session::ConverterDeleter::operator()(AudioToWAV* converter) const { delete converter; }

Session::Session(Log& log, Store& store, int owner, const String& id, const String& dirPath,
                 bool temporary)
    : log_(log), store_(store), owner_(owner), id_(id), dir_(dirPath), temporary_(temporary) {
  struct stat st;
  if (::stat(dir_.getPath().c_str(), &st) == 0) {
    if (!readInfo(dir_, files_, tracks_, sizeInKBytes_)) {
      throw Exception("internal error: Cannot read sessionInfo.");
    }
    log_.info("read previous session: files=%d, tracks=%d, size_KB=%d", files_, tracks_,
              sizeInKBytes_);
    markTemporary(log_, dir_, temporary);
  } else {
    // The mark comes first: a run that ends before the info file exists leaves a directory
    // that the next start still knows to remove.
    dir_.mkdirs();
    if (temporary) markTemporary(log_, dir_, true);
    if (!createInfoFile(dir_)) throw Exception("internal error: Cannot create infofile.");
  }
  infoWritten_[0] = sizeInKBytes_;
  infoWritten_[1] = files_;
  infoWritten_[2] = tracks_;
}

Session::~Session() {
  try {
    if (audioConverter_) closeAudioTrack();
  } catch (const Exception& e) {
    log_.log(1, emptyString + "Session::~Session: " + e.message);
  }
  putFileEnd(-1, 0);
  if (std::optional<String> failure = writeInfo())
    log_.log(1, emptyString + "Session::~Session: " + *failure);
  store_.unregister(this);
  if (store_.config().removeSessions()) {
    try {
      store_.remove(id_);
    } catch (const Exception& e) {
      log_.log(1, emptyString + "Session::~Session: " + e.message);
    }
  }
}

void Session::checkName(const String& name) {
  // The programs that read the tree print its names in their messages, line by line, and
  // those lines reach the client and the status page: a line feed or another control
  // character there would make lines of its own.
  for (char c : name.view()) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) throw Exception("invalid file name");
  }
}

// Info file.

bool Session::hasInfo(const File& dir) {
  struct stat st;
  return ::stat(infoPath(dir).c_str(), &st) == 0;
}

bool Session::isTemporary(const File& dir) {
  struct stat st;
  return ::lstat(temporaryMarkPath(dir).c_str(), &st) == 0;
}

bool Session::readInfo(const File& dir, int& files, int& tracks, int& sizeInKBytes) {
  FILE* in = std::fopen(infoPath(dir).c_str(), "re");
  if (in == nullptr) return false;
  char line[1024];
  while (std::fgets(line, sizeof line, in) != nullptr) parseInfoLine(line, files, tracks, sizeInKBytes);
  std::fclose(in);
  return true;
}

int Session::readInfoSize(const File& dir) {
  int files = 0;
  int tracks = 0;
  int size = 0;
  return readInfo(dir, files, tracks, size) ? size : -1;
}

bool Session::createInfoFile(const File& dir) {
  dir.mkdirs();
  int fd = ::open(infoPath(dir).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                  0666);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

namespace {

// Replaces the info file of `dir` by one with the three counters: written in full to a
// temporary file first and renamed over the old one, so a reader (or the next start after a
// kill) finds either the old or the new counters, never a part of them. `durable` also
// syncs the file before the rename, so that a power cut cannot leave an empty file either.
// The directory is not synced: after a power cut the old counters may come back, as the
// session's uploaded files themselves are not synced either, and a directory sync for every
// command would halve again the rate of small uploads. Returns why the file could not be
// replaced, or nothing.
[[nodiscard]] std::optional<String> replaceInfo(const File& dir, int sizeInKBytes, int files,
                                                int tracks, bool durable) {
  String path = infoPath(dir);
  String temporary = path + ".new";
  auto failed = [](int error, const String& file) {
    return Exception::withReason(error, "cannot write the info file %s", file.c_str()).message;
  };
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno, temporary);
  char text[64];
  int n = std::snprintf(text, sizeof text, "sizeInKBytes=%d\nfiles=%d\ntracks=%d\n", sizeInKBytes,
                        files, tracks);
  int error = 0;
  const ssize_t written = ::write(fd, text, static_cast<size_t>(n));
  if (written != n) error = written < 0 ? errno : ENOSPC;
  if (error == 0 && durable && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return failed(error, temporary);
  }
  return std::nullopt;
}

}  // namespace

std::optional<String> Session::writeInfo() {
  if (std::optional<String> failure = replaceInfo(dir_, sizeInKBytes_, files_, tracks_, true)) {
    return failure;
  }
  infoWritten_[0] = sizeInKBytes_;
  infoWritten_[1] = files_;
  infoWritten_[2] = tracks_;
  return std::nullopt;
}

void Session::syncInfo() {
  if (infoWritten_[0] != sizeInKBytes_ || infoWritten_[1] != files_ ||
      infoWritten_[2] != tracks_) {
    // The operation stands: its data is on disk. The counters stay marked as not written,
    // so the next operation that ends tries again.
    if (std::optional<String> failure = writeInfo())
      log_.log(1, emptyString + "Session: " + *failure);
  }
}

void Session::noteDataAhead(int64_t remaining) {
  if (sizeInKBytes_ <= infoWritten_[0]) return;
  int64_t ahead = std::min<int64_t>(kInfoLookaheadKB, kilobytes(remaining) + 1);
  int size = static_cast<int>(sizeInKBytes_ + ahead);
  // Not synced: a sync here, once a megabyte, would make every upload wait for the disk
  // (journalling file systems write the upload's data out with it). The rewrite when the
  // command ends is synced.
  if (std::optional<String> failure = replaceInfo(dir_, size, files_, tracks_, false)) {
    log_.log(1, emptyString + "Session: " + *failure);
    return;
  }
  infoWritten_[0] = size;
  infoWritten_[1] = files_;
  infoWritten_[2] = tracks_;
}

// Tracks.

void Session::ensureDataTrack() {
  if (currentTrack_ && !isLink(currentTrack_->getPath()) && currentTrack_->isDirectory()) return;
  newTrackFile("dir", false);
}

void Session::newTrackFile(const String& kind, bool convert) {
  InfoSync sync([this] { syncInfo(); });
  if (audioConverter_) closeAudioTrack();
  const char* suffix = "";
  const bool audio =
      kind.equalsIgnoreCase("wav") || kind.equalsIgnoreCase("mp3") || kind.equalsIgnoreCase("ogg");
  if (kind.equalsIgnoreCase("image") || kind.equalsIgnoreCase("iso")) {
    suffix = ".iso";
  } else if (audio) {
    suffix = ".wav";
  }
  if (audio && convert) {
    String program = (store_.config().*AudioToWAV::programItem(kind))();
    audioConverter_.reset(AudioToWAV::create(log_, kind, program).release());
  }
  ++tracks_;
  char name[32];
  std::snprintf(name, sizeof name, "track%03d%s", tracks_, suffix);
  currentTrack_.emplace(emptyString + dir_.getPath() + "/" + name);
  currentTrackNo_ = tracks_;
}

int Session::openTrackFile(int flags) {
  const String& path = currentTrack_->getPath();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) countEntry();
  return ::open(path.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
}

void Session::storeTrackData(AnnouncedBytes& data) {
  InfoSync sync([this] { syncInfo(); });
  int fd = -1;
  if (currentTrack_ && !isLink(currentTrack_->getPath())) fd = openTrackFile(O_WRONLY | O_APPEND);
  if (fd < 0) throw Exception("cannot store track");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (audioConverter_) {
    audioConverter_->convert(data, [&](const char* block, int n) { copy(block, fd, n); });
    return;
  }
  copyAnnounced(data, fd);
}

void Session::closeAudioTrack() {
  log_.debug("audioToWAV", "Session::closeAudioTrack()");
  if (!audioConverter_) {
    log_.log(1, "Session::closeAudioTrack(): audioToWAV == NULL");
    return;
  }
  InfoSync sync([this] { syncInfo(); });
  int fd = -1;
  std::optional<Exception> failure;
  try {
    if (currentTrack_) fd = openTrackFile(O_RDWR);
  } catch (const Exception& e) {
    failure = e;  // no room for the track: the converter goes all the same
  }
  if (fd >= 0) {
    ::lseek(fd, 0, SEEK_END);
    try {
      audioConverter_->finish([&](const char* data, int n) { copy(data, fd, n); });
    } catch (const Exception& e) {
      // The decoder failed on data it took: the track keeps what was converted, with its
      // header, and the failure is passed on once the converter is gone.
      failure = e;
    }
    // A decoder's failure comes first; without one, a header or a close that fails is the
    // failure of the track.
    if (!audioConverter_->writeWAVHeader(fd) && !failure) {
      failure = Exception::withReason(errno, "cannot write the WAV header of %s",
                                      currentTrack_->getName().c_str());
    }
    if (::close(fd) != 0 && !failure) {
      failure = Exception::withReason(errno, "cannot close %s", currentTrack_->getName().c_str());
    }
  }
  audioConverter_.reset();
  log_.debug("audioToWAV", "Session::closeAudioTrack() end");
  if (failure) throw *failure;
}

std::optional<File> Session::firstTrack() {
  if (audioConverter_) closeAudioTrack();
  currentTrackNo_ = 0;
  return nextTrack();
}

std::optional<File> Session::nextTrack() {
  DIR* dir = ::opendir(dir_.getPath().c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<String> found;
  while (const dirent* e = ::readdir(dir)) {
    int number = 0;
    if (std::sscanf(e->d_name, "track%d", &number) == 1 && number == currentTrackNo_ + 1) {
      found = String(e->d_name);
      break;
    }
  }
  ::closedir(dir);
  if (!found) return std::nullopt;
  String path = emptyString + dir_.getPath() + "/" + *found;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  currentTrack_.emplace(path);
  ++currentTrackNo_;
  return currentTrack_;
}

// Names in the data track.

void Session::countEntry() {
  const int kb = store_.entryKBytes();
  if (int64_t{sizeInKBytes_} + kb > int64_t{store_.config().maxMBytesPerSession()} * 1024) {
    throw Exception("session to big");
  }
  sizeInKBytes_ += kb;
  store_.addEntry(temporary_);
}

void Session::makeDirectories(const String& path, bool withLast) {
  const std::string& p = path.str();
  for (size_t end = p.find('/', 1);; end = p.find('/', end + 1)) {
    if (end == std::string::npos && !withLast) break;
    std::string prefix = end == std::string::npos ? p : p.substr(0, end);
    struct stat st;
    if (!prefix.empty() && ::stat(prefix.c_str(), &st) != 0 && errno == ENOENT) {
      countEntry();
      if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        // Named as the client knows it: below the track, or the track itself.
        const std::string& base = currentTrack_ ? currentTrack_->getPath().str() : std::string();
        const std::string name = !base.empty() && prefix.size() > base.size() + 1 &&
                                         prefix.compare(0, base.size() + 1, base + "/") == 0
                                     ? prefix.substr(base.size() + 1)
                                     : File(String(prefix)).getName().str();
        throw Exception::withReason(error, "cannot make the directory %s", name.c_str());
      }
    }
    if (end == std::string::npos) break;
  }
}

void Session::checkLinks(const String& name) const {
  if (!currentTrack_ || !currentTrack_->isDirectory()) return;
  std::string base = currentTrack_->getPath().str();
  const std::string& n = name.str();
  size_t i = 0;
  while (i < n.size()) {
    while (i < n.size() && n[i] == '/') ++i;
    if (i >= n.size()) break;
    size_t end = n.find('/', i);
    if (end == std::string::npos) end = n.size();
    base += '/';
    base.append(n, i, end - i);
    if (isLink(String(base))) throw Exception("file name contains link");
    i = end;
  }
}

void Session::putFileStart(const String& name) {
  InfoSync sync([this] { syncInfo(); });
  putFileEnd(-1, 0);
  refuseTrackItself(name);
  ensureDataTrack();
  checkLinks(name);
  uploadPath_ = File(emptyString + currentTrack_->getPath() + "/" + name);
  uploadName_ = name;
  const String& path = uploadPath_.getPath();
  makeDirectories(path, false);
  countEntry();
  File(path).removeTree();
  uploadFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (uploadFd_ < 0) {
    log_.info("Session::putFileStart: fopen");
    throw Exception("cannot open file");
  }
  ++files_;
}

void Session::putFileContinue(AnnouncedBytes& data) {
  InfoSync sync([this] { syncInfo(); });
  if (uploadFd_ < 0) {
    log_.info("Session::putFileContinue: no open file");
    throw Exception("no open file");
  }
  copyAnnounced(data, uploadFd_);
}

void Session::putFileEnd(int mode, time_t mtime) {
  if (uploadFd_ < 0) return;
  const int fd = uploadFd_;
  uploadFd_ = -1;
  std::optional<Exception> failure;
  if (mode >= 0) {
    // Set through the descriptor: the file is the one this session created. Only the
    // permission bits: set-user-id, set-group-id and sticky bits from a client would reach
    // the disc (and the spool) as they stand.
    if (::fchmod(fd, static_cast<mode_t>(mode) & 0777) != 0) {
      failure = Exception::withReason(errno, "cannot set the mode of %s", uploadName_.c_str());
    }
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    if (!failure && ::futimens(fd, times) != 0) {
      failure = Exception::withReason(errno, "cannot set the time of %s", uploadName_.c_str());
    }
  }
  if (::close(fd) != 0 && !failure) {
    failure = Exception::withReason(errno, "cannot close %s", uploadName_.c_str());
  }
  if (!failure) return;
  if (mode >= 0) throw *failure;
  log_.log(1, emptyString + "Session::putFileEnd: " + failure->message);
}

void Session::putFile(const String& name, AnnouncedBytes& data, int mode, time_t mtime) {
  putFileStart(name);
  try {
    putFileContinue(data);
  } catch (...) {
    // The upload's own failure is the one to report.
    try {
      putFileEnd(mode, mtime);
    } catch (const Exception& e) {
      log_.log(1, emptyString + "Session::putFile: " + e.message);
    }
    throw;
  }
  putFileEnd(mode, mtime);
}

void Session::mkdir(const String& name, int, time_t mtime) {
  checkName(name);
  InfoSync sync([this] { syncInfo(); });
  ensureDataTrack();
  checkLinks(name);
  String path = File(emptyString + currentTrack_->getPath() + "/" + name).getPath();
  makeDirectories(path, true);
  if (!setTimes(path, mtime)) {
    throw Exception::withReason(errno, "cannot set the time of %s", name.c_str());
  }
}

void Session::remove(const String& name) {
  InfoSync sync([this] { syncInfo(); });
  refuseTrackItself(name);
  ensureDataTrack();
  checkLinks(name);
  String target = File(emptyString + currentTrack_->getPath() + "/" + name).getPath();
  makeDirectories(target, false);
  File(target).removeTree();
}

void Session::linkFile(const String& path, const String& name) {
  InfoSync sync([this] { syncInfo(); });
  refuseTrackItself(name);
  ensureDataTrack();
  checkLinks(name);
  String target = File(emptyString + currentTrack_->getPath() + "/" + name).getPath();
  makeDirectories(target, false);
  struct stat st;
  // An entry that exists already stays as it is.
  if (::lstat(target.c_str(), &st) != 0 && errno == ENOENT) {
    countEntry();
    if (::symlink(path.c_str(), target.c_str()) != 0) {
      log_.info("Session::linkFile: symlink");
    }
  }
  ++linkCount_;
}

void Session::linkTrack(const String& path, const String& type) {
  InfoSync sync([this] { syncInfo(); });
  bool cdQuality = false;
  if (type.equalsIgnoreCase("wav")) {
    try {
      WAVInfo info;
      AudioToWAV::readWAVHeader(info, path.c_str());
      cdQuality = info.isCDQuality();
    } catch (const Exception&) {
      // Not a readable WAV: it is converted, and the converter reports what is wrong.
    }
  }
  const bool convert = type.equalsIgnoreCase("mp3") || type.equalsIgnoreCase("ogg") ||
                       (type.equalsIgnoreCase("wav") && !cdQuality);
  if (convert) {
    int fd = openRegularFile(path.c_str());
    if (fd < 0) throw Exception(emptyString + "Cannot open track " + path + " on the server");
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    newTrackFile(type, true);
    struct stat st;
    int64_t size = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    FdInputStream in(fd);
    AnnouncedBytes data(in, size);
    storeTrackData(data);
    return;
  }
  newTrackFile(type, false);
  const String& track = currentTrack_->getPath();
  struct stat st;
  // A stale entry of that name stays; the walk then uses it as the track.
  if (::lstat(track.c_str(), &st) != 0 && errno == ENOENT) {
    countEntry();
    if (::symlink(path.c_str(), track.c_str()) != 0) {
      log_.info("Session::linkTrack: symlink");
    }
  }
}

// Data.

void Session::copy(const char* buffer, int fd, int length) {
  const int kb = static_cast<int>(kilobytes(length));
  if (int64_t{sizeInKBytes_} + kb > int64_t{store_.config().maxMBytesPerSession()} * 1024) {
    throw Exception("session to big");
  }
  if (fd == -1) throw Exception("Session::copy: fd == -1");
  sizeInKBytes_ += kb;
  // A converter's output goes on block after block until the track closes: the info file
  // looks as far ahead as for an upload, not one block, or it would be rewritten for every
  // few blocks.
  noteDataAhead(int64_t{kInfoLookaheadKB} * 1024);
  store_.write(buffer, length, fd, temporary_);
}

void Session::copyFromStream(InputStream& in, int fd, int64_t& remaining) {
  if (int64_t{sizeInKBytes_} + kilobytes(remaining) >
      int64_t{store_.config().maxMBytesPerSession()} * 1024) {
    throw Exception("session to big");
  }
  if (fd == -1) throw Exception("Session::copy2: fd == -1");
  // A large upload from a connection (a descriptor stream) moves from the socket to the file
  // through a pipe; what the stream has buffered already goes first, through memory.
  auto* direct = remaining >= kSpliceAtLeast ? dynamic_cast<FdInputStream*>(&in) : nullptr;
  if (direct != nullptr) {
    std::vector<char> head(static_cast<size_t>(std::min(direct->buffered(), kPiece)));
    int64_t moved = 0;
    while (direct->buffered() > 0 && remaining > 0) {
      moved += readPiece(in, fd, remaining, head.data(), static_cast<int>(head.size()));
    }
    if (remaining == 0 || splicePieces(direct->descriptor(), fd, remaining, moved)) return;
  }
  const int size = static_cast<int>(std::min<int64_t>(remaining, kPiece));
  std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(size)]);
  while (remaining > 0) readPiece(in, fd, remaining, buffer.get(), size);
}

void Session::copyAnnounced(AnnouncedBytes& data, int fd) {
  int64_t remaining = data.remaining();
  // The view learns what the copy took, however it ends.
  struct Taken {
    AnnouncedBytes& data;
    const int64_t start;
    const int64_t& remaining;
    ~Taken() { data.consumed(start - remaining); }
  } taken{data, remaining, remaining};
  copyFromStream(data.source(), fd, remaining);
}

int Session::readPiece(InputStream& in, int fd, int64_t& remaining, char* buffer, int size) {
  int n = in.read(buffer, static_cast<int>(std::min<int64_t>(remaining, size)));
  if (n <= 0) throw Exception("unexpected end of inStream");
  remaining -= n;
  sizeInKBytes_ += static_cast<int>(kilobytes(n));
  noteDataAhead(remaining);
  store_.write(buffer, n, fd, temporary_);
  return n;
}

namespace {

// A pipe that carries upload data from the socket to the file inside the kernel.
struct SplicePipe {
  SplicePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    out = fds[0];
    in = fds[1];
    // Larger than the default, so that one piece moves a megabyte; a user over the limit of
    // pipe memory keeps the default size, which works, only slower.
    capacity = ::fcntl(in, F_SETPIPE_SZ, kPipeSize);
    if (capacity <= 0) capacity = ::fcntl(in, F_GETPIPE_SZ);
  }
  ~SplicePipe() {
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
  }
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  bool ok() const { return out >= 0 && capacity > 0; }

  int out = -1;  // read end, towards the file
  int in = -1;   // write end, from the socket
  int capacity = 0;
};

// splice refuses a descriptor in append mode. The session is the only writer of its files,
// so writing at the end is the same; the mode is restored afterwards.
class WriteAtEnd {
 public:
  explicit WriteAtEnd(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0 && (flags_ & O_APPEND) != 0) {
      ::fcntl(fd_, F_SETFL, flags_ & ~O_APPEND);
      ::lseek(fd_, 0, SEEK_END);
    }
  }
  ~WriteAtEnd() {
    if (flags_ >= 0 && (flags_ & O_APPEND) != 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  WriteAtEnd(const WriteAtEnd&) = delete;
  WriteAtEnd& operator=(const WriteAtEnd&) = delete;

 private:
  int fd_;
  int flags_;
};

}  // namespace

bool Session::splicePieces(int from, int fd, int64_t& remaining, int64_t moved) {
  SplicePipe pipe;
  if (!pipe.ok()) return false;
  WriteAtEnd atEnd(fd);
  int64_t inPipe = 0;
  bool first = true;
  while (remaining > 0 || inPipe > 0) {
    bool ended = false;
    if (remaining > 0) {
      const int64_t room = pipe.capacity - inPipe;
      ssize_t n = ::splice(from, nullptr, pipe.in, nullptr,
                           static_cast<size_t>(std::min(remaining, room)), SPLICE_F_MOVE);
      if (n < 0 && errno == EINTR) continue;
      // Descriptors that cannot be spliced fail the first try, before anything was taken
      // from the stream; reading tells then what is wrong, if anything.
      if (n < 0 && first) return false;
      first = false;
      if (n <= 0) {
        ended = true;
      } else {
        remaining -= n;
        inPipe += n;
      }
    }
    // Each piece is counted in whole kilobytes, rounded up, as a read is. Pieces end on a
    // kilobyte of the upload, so the count stays that of the data; the last piece, and what
    // arrived before the stream ended, go as they are.
    int64_t piece = inPipe;
    if (!ended && remaining > 0) piece -= (moved + inPipe) % 1024;
    if (piece > 0) {
      sizeInKBytes_ += static_cast<int>(kilobytes(piece));
      noteDataAhead(remaining + inPipe - piece);
      store_.writeFromPipe(pipe.out, static_cast<int>(piece), fd, temporary_);
      inPipe -= piece;
      moved += piece;
    }
    if (ended) throw Exception("unexpected end of inStream");
  }
  return true;
}
