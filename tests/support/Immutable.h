// A file made immutable for a while: not even root may change its mode or times then.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

/// Sets the immutable flag of `path` while it lives. `set` is false when the caller may not
/// (no root) or the filesystem has no such flag.
class Immutable {
 public:
  explicit Immutable(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    set = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~Immutable() { clear(); }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;

  /// Takes the flag away again (the file can be removed then).
  void clear() {
    int flags = 0;
    if (set && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    set = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool set = false;

 private:
  int fd_;
};
