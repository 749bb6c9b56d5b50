/*
 * Opens regular files without stalling and syncs the directory that holds a path.
 */
#include "core/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

int openRegularFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // The open descriptor is checked rather than the path, so the file tested is the one that will
  // be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close, which may change errno itself.
    errno = EINVAL;
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool syncDirectoryOf(const char* path) {
  const std::string_view whole(path);
  const size_t slash = whole.find_last_of('/');
  // "a/b" gives "a", "/b" gives "/" and "b" gives ".".
  const std::string dir = slash == std::string_view::npos
                              ? std::string(".")
                              : std::string(whole.substr(0, slash == 0 ? 1 : slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}
