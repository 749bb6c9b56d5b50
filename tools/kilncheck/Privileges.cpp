#include "Privileges.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

/// Whether the caller, with its real ids, sees a block device at `path`: root's rights must
/// not tell the caller what lies in a directory it may not search. `resolved` gets the path
/// with its symbolic links followed as the caller follows them ("/dev/cdrom" -> "/dev/sr0").
bool callerSeesBlockDevice(const std::string& path, std::string& resolved) {
  const uid_t real = ::getuid();
  const uid_t effective = ::geteuid();
  const gid_t realGroup = ::getgid();
  const gid_t effectiveGroup = ::getegid();
  if (effectiveGroup != realGroup && ::setegid(realGroup) != 0) return false;
  if (effective != real && ::seteuid(real) != 0) return false;
  struct stat st;
  char* followed = ::realpath(path.c_str(), nullptr);
  const bool block = followed && ::stat(followed, &st) == 0 && S_ISBLK(st.st_mode);
  if (followed) resolved = followed;
  std::free(followed);
  // Back to root for the open; should that fail, the drive is opened with the caller's rights.
  if (effective != real && ::seteuid(effective) != 0) return false;
  if (effectiveGroup != realGroup && ::setegid(effectiveGroup) != 0) return false;
  return block;
}

}  // namespace

int openOpticalDrive(const std::string& path) {
  std::string resolved;
  if (!callerSeesBlockDevice(path, resolved)) return -1;
  int fd = ::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || ::ioctl(fd, CDROM_GET_CAPABILITY, 0) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool dropRootForGood(std::string& error) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    error = std::string("cannot give up root rights: ") + std::strerror(errno);
    return false;
  }
  uid_t r, e, s;
  gid_t rg, eg, sg;
  if (::getresuid(&r, &e, &s) != 0 || ::getresgid(&rg, &eg, &sg) != 0 || r != uid || e != uid ||
      s != uid || rg != gid || eg != gid || sg != gid) {
    error = "cannot give up root rights";
    return false;
  }
  if ((uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) || (gid != 0 && ::setegid(0) == 0)) {
    error = "root rights could be taken back";
    return false;
  }
  return true;
}
