/*
 * Finds and prepares the state directory, and supplies the locking and file replacement that keep
 * it consistent between processes. Constructing a StateDir creates the directories, after which a
 * StateLock can open its lock file there. The lock is counted in two process-wide variables, so
 * only the outermost holder opens and closes the descriptor. Reading and writing do not take the
 * lock themselves; that is left to the caller.
 */
#include "StateDir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Failure.h"

namespace vdrive {

std::string StateDir::locate() {
  const char* explicitDir = std::getenv("KilnhostVdrive");
  // A variable set to the empty string counts as unset.
  if (explicitDir && *explicitDir) return explicitDir;
  const char* config = std::getenv("KilnhostConfig");
  if (config && *config) {
    std::string path = config;
    size_t slash = path.rfind('/');
    // "/etc/a.conf" gives "/etc/vdrive", "a.conf" gives "./vdrive" and "/a.conf" gives "/vdrive".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return dir == "/" ? "/vdrive" : dir + "/vdrive";
  }
  return "/var/lib/Kilnhost/vdrive";
}

void makeDir(const std::string& path) {
  // EEXIST is also reported for a plain file of that name, so stat decides whether it really is a
  // directory.
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw Failure(format("%s is not a directory", path.c_str()));
  }
  throw Failure(format("cannot make the directory %s: %s", path.c_str(), std::strerror(errno)));
}

StateDir::StateDir(std::string path) : path_(std::move(path)) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  // The order matters: makeDir creates one level only, so the parent must exist before out/.
  makeDir(path_);
  makeDir(outDir());
}

std::string StateDir::driveDir(const std::string& address) const {
  std::string dir = path_ + "/drive-" + address;
  makeDir(dir);
  return dir;
}

namespace {
int lockFd = -1;
int lockDepth = 0;
}  // namespace

StateLock::StateLock(const StateDir& dir) {
  // flock belongs to the open file, so a nested holder that opened and locked it again would wait
  // for its own process forever.
  if (lockDepth++ > 0) return;
  std::string path = dir.file("lock");
  // O_CLOEXEC keeps an executed child from inheriting the descriptor and holding the lock after
  // this process lets go.
  lockFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd < 0) {
    // A throwing constructor gets no destructor call, so the count must be reset here, or the next
    // holder would believe the lock was held.
    lockDepth = 0;
    throw Failure(format("cannot open the lock file %s: %s", path.c_str(), std::strerror(errno)));
  }
  while (::flock(lockFd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(lockFd);
      lockFd = -1;
      lockDepth = 0;
      throw Failure(format("cannot lock %s: %s", path.c_str(), std::strerror(errno)));
    }
  }
}

StateLock::~StateLock() {
  if (--lockDepth > 0) return;
  ::close(lockFd);  // closing the descriptor releases the lock
  lockFd = -1;
}

void writeAtomically(const std::string& path, const std::string& text) {
  // Being in the same directory keeps the rename within one file system; the process id keeps two
  // processes off each other's temporary file.
  std::string temp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure(format("cannot write %s: %s", temp.c_str(), std::strerror(errno)));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close and unlink may change errno.
      int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      throw Failure(format("cannot write %s: %s", temp.c_str(), std::strerror(error)));
    }
    done += n;
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    throw Failure(format("cannot replace %s: %s", path.c_str(), std::strerror(error)));
  }
}

bool readText(const std::string& path, std::string& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    throw Failure(format("cannot read %s: %s", path.c_str(), std::strerror(errno)));
  }
  // Cleared only after a successful open, so a missing file leaves the caller's text untouched.
  text.clear();
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      throw Failure(format("cannot read %s: %s", path.c_str(), std::strerror(error)));
    }
    if (n == 0) break;
    text.append(buffer, n);
  }
  ::close(fd);
  return true;
}

}  // namespace vdrive
