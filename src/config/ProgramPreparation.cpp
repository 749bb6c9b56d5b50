// What the daemon does as root at start-up on the configured user's directories: the log
// files handed to that user, and the set-user-id copies of the writing programs, which that
// user then runs with the rights the drives need. The user may have planted links there, so
// every step works on what it opened, relative to the directory it opened, and never
// follows a link. A configuration file that not only root can change names neither the
// directories nor the programs: then root does nothing here, and says so.
#include "config/ProgramPreparation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/Config.h"
#include "config/File.h"

namespace {

// Closes a descriptor at the end of a scope.
struct Descriptor {
  explicit Descriptor(int f) : fd(f) {}
  // Keeps errno: it tells the caller why the step before failed.
  ~Descriptor() {
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    errno = saved;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

bool copyBytes(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

// Copies `source` to the new file `name` in the directory `dirFd` with the source's
// permission bits and times, then gives it to root and group `gid` with mode 04710. Returns
// the failed step (errno tells why), or nullptr.
// A source that not only root can change is refused: `refused` then says why.
const char* makeCopy(const std::string& source, int dirFd, const char* name, gid_t gid,
                     std::string& refused) {
  Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0) return "open";
  // What is copied is what was opened: its owner and mode are checked on the descriptor.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "0%o", static_cast<unsigned>(st.st_mode & 07777));
    refused = source + (S_ISREG(st.st_mode) ? "" : ", not a plain file,") + " is owned by uid " +
              std::to_string(st.st_uid) + " with mode " + mode + ", which not only root can change";
    return "trust";
  }
  // O_EXCL with O_NOFOLLOW: the copy is a new file of ours, never something planted there.
  Descriptor out(
      ::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRWXU));
  if (out.fd < 0) return "create";
  if (!copyBytes(in.fd, out.fd)) return "copy";
  if (::fchmod(out.fd, st.st_mode & 0777) != 0) return "keep the mode of";
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.fd, times) != 0) return "keep the times of";
  if (::fchown(out.fd, 0, gid) != 0) return "change the owner of";
  // After the owner: a change of owner clears the set-user-id bit.
  if (::fchmod(out.fd, 04710) != 0) return "change the mode of";
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return "write";
  }
  out.fd = -1;
  return nullptr;
}

// Opens the directory `name` below `parent`, made with mode 0700 when missing, without
// following a link. -1 with errno set otherwise (ELOOP for a link).
int openOrMakeDirectory(int parent, const char* name) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0 && errno == ENOTDIR && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    errno = ELOOP;
  }
  return fd;
}

}  // namespace

std::vector<PendingRecord> ProgramPreparation::chownLogFiles() const {
  std::vector<PendingRecord> records;
  std::string dir = config_.logDir();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const uid_t u = config_.uid();
  const gid_t g = config_.gid();
  // The first records of the start-up as root: what the configuration file was not let
  // decide.
  const FileTrust trust = config_.fileTrust();
  for (const String& refused : trust.refusals()) records.push_back({1, refused});
  // The directory is the file's choice, and may be any of the system's.
  if (!trust.trusted()) {
    records.push_back({1, emptyString + "the files log and connects in " + dir +
                              " keep their owner: " + trust.distrust()});
    return records;
  }
  Descriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.fd < 0) return records;
  for (const char* name : {"connects", "log"}) {
    const std::string path = (dir == "/" ? "" : dir) + "/" + name;
    // Read only and without blocking: opening has no effect on what stands there.
    Descriptor file(
        ::openat(dirFd.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const char* refused = nullptr;
    struct stat st;
    if (file.fd < 0) {
      // Anything else is ignored: a file that does not exist yet is created later by the
      // user itself.
      if (errno != ELOOP) continue;
      refused = "a symbolic link";
    } else if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      refused = "not a plain file";
    }
    if (refused != nullptr) {
      records.push_back({1, emptyString + "cannot give user " + config_.user() + " the file " +
                                path + ": " + refused});
      continue;
    }
    if (::fchown(file.fd, u, g) != 0) {
      // Ignored, as a missing file: the permission check names a log the user cannot write.
    }
  }
  return records;
}

std::vector<PendingRecord> ProgramPreparation::prepareProgram(const String& itemName,
                                                              bool simulation) const {
  std::vector<PendingRecord> records;
  // The configured name, like resolution: once resolved, the active value may name the copy
  // itself, which must never become its own source.
  std::string program = config_.getConfigValue(itemName).str();
  if (simulation) program += "-dummy";
  // Root copies, makes and removes only what root alone chose: a file the service user may
  // change would name any program (a shell as well) and any directory (one of the system's,
  // whose entry of the program's name would go). Nothing of it is looked at.
  const String distrust = config_.configFileDistrust();
  if (!distrust.empty()) {
    records.push_back({1, emptyString + "prepareProgram: no set-user-id copy of " + program + ": " +
                              distrust + "; nothing is made or removed in " + config_.homeDir() +
                              "/bin"});
    return records;
  }
  File source{String(program)};
  source.findInPath();
  if (!source.exists() || source.isDirectory()) return records;
  const String base = source.getName();
  if (base.empty()) return records;
  if (::geteuid() != 0) {
    records.push_back(
        {4, emptyString + "prepareProgram: not root, no copy of " + source.getPath()});
    return records;
  }
  const File home(config_.homeDir());
  const String binDir = home.getPath() + "/bin";
  const File copy(binDir + "/" + base);
  if (copy.getPath() == source.getPath()) return records;
  const auto failed = [&](const char* step, const std::string& why) {
    records.push_back({1, emptyString + "prepareProgram: cannot " + step + " " + copy.getPath() +
                              ": " + why + "; " + itemName + " runs " + source.getPath() +
                              " from PATH"});
    return records;
  };
  // homeDir is the configured user's: "bin" below it is opened without following a link,
  // and everything in it is done relative to that descriptor.
  home.mkdirs();
  Descriptor homeFd(::open(home.getPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (homeFd.fd < 0) return failed("create", std::strerror(errno));
  Descriptor binFd(openOrMakeDirectory(homeFd.fd, "bin"));
  if (binFd.fd < 0) {
    if (errno == ELOOP) return failed("create", binDir.str() + ": a symbolic link");
    return failed("create", std::strerror(errno));
  }
  // Also when no copy is made now: an earlier copy would otherwise still be run.
  File::removeEntry(binFd.fd, base.c_str());
  const auto refuse = [&](const std::string& why) {
    records.push_back({1, emptyString + "prepareProgram: no set-user-id copy of " +
                              source.getPath() + ": " + why + "; " + itemName + " runs " +
                              source.getPath() + " from PATH"});
    return records;
  };

  records.push_back({4, emptyString + "cp -p " + source.getPath() + " " + copy.getPath()});
  std::string refused;
  if (const char* step =
          makeCopy(source.getPath().str(), binFd.fd, base.c_str(), config_.gid(), refused)) {
    const int error = errno;
    if (!refused.empty()) {
      ::unlinkat(binFd.fd, base.c_str(), 0);
      return refuse(refused);
    }
    // Resolution uses the copy whenever it exists: a half-made one must not stay.
    ::unlinkat(binFd.fd, base.c_str(), 0);
    return failed(step, std::strerror(error));
  }
  if (::fchmod(binFd.fd, 0755) != 0) {
    records.push_back({1, emptyString + "prepareProgram: cannot change the mode of " + binDir +
                              ": " + std::strerror(errno)});
  }
  records.push_back({2, emptyString + "prepared " + itemName + " = " + copy.getPath()});
  return records;
}
