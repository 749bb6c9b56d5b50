/*
 * Opens, reads and syncs files with plain descriptors, each closed here except the one
 * `openRegularFile` hands to its caller.
 */
#include "core/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "core/Exception.h"

int openRegularFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // The type is checked on the open descriptor, so the file cannot be swapped between check and
  // use.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after the close, which may itself change errno.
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
  // "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".".
  const std::string dir = slash == std::string_view::npos
                              ? std::string(".")
                              : std::string(whole.substr(0, slash == 0 ? 1 : slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::string readFileStart(const std::string& path, size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Exception::withReason(errno, "cannot read %s", path.c_str());
  std::string data(size, '\0');
  size_t got = 0;
  // A read may return less than asked, so it is repeated until `size` bytes or the end of the
  // file.
  while (got < size) {
    const ssize_t n = ::read(fd, data.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}
