// The set-user-id copies of the writing programs, made at start-up while the daemon is still
// root: the configured user then runs them with the rights the drives need.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Copies `source` to the new file `copy` with the source's permission bits and times, then
// gives it to root and group `gid` with mode 04710. Returns the failed step (errno tells
// why), or nullptr.
const char* makeCopy(const std::string& source, const std::string& copy, gid_t gid) {
  Descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0) return "open";
  // O_EXCL with O_NOFOLLOW: the copy is a new file of ours, never something planted there.
  Descriptor out(
      ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRWXU));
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

}  // namespace

std::vector<PendingRecord> Config::prepareProgram(const String& itemName, bool simulation) {
  std::vector<PendingRecord> records;
  // The configured name, like resolution: once resolved, the active value may name the copy
  // itself, which must never become its own source.
  std::string program = getConfigValue(itemName).str();
  if (simulation) program += "-dummy";
  File source{String(program)};
  source.findInPath();
  if (!source.exists() || source.isDirectory()) return records;
  const String base = source.getName();
  if (base.empty()) return records;
  if (::geteuid() != 0) {
    records.push_back({4, emptyString + "prepareProgram: not root, no copy of " +
                              source.getPath()});
    return records;
  }
  const String binDir = homeDir() + "/bin";
  const File copy(binDir + "/" + base);
  if (copy.getPath() == source.getPath()) return records;
  copy.removeTree();
  File(copy.getParent()).mkdirs();

  records.push_back({4, emptyString + "cp -p " + source.getPath() + " " + copy.getPath()});
  if (const char* failed = makeCopy(source.getPath().str(), copy.getPath().str(), gid())) {
    const int error = errno;
    // Resolution uses the copy whenever it exists: a half-made one must not stay.
    ::unlink(copy.getPath().c_str());
    records.push_back({1, emptyString + "prepareProgram: cannot " + failed + " " +
                              copy.getPath() + ": " + std::strerror(error) + "; " + itemName +
                              " runs " + source.getPath() + " from PATH"});
    return records;
  }
  if (::chmod(binDir.c_str(), 0755) != 0) {
    records.push_back({1, emptyString + "prepareProgram: cannot change the mode of " + binDir +
                              ": " + std::strerror(errno)});
  }
  records.push_back({2, emptyString + "prepared " + itemName + " = " + copy.getPath()});
  return records;
}
