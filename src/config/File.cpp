#include "config/File.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Removes `name` below the open directory `dirFd`. Every step works relative to a descriptor
// of the directory it was found in and opens directories with O_NOFOLLOW, so a directory
// swapped for a link during the walk is unlinked, not entered.
void removeAt(int dirFd, const char* name, const std::function<void()>& beforeEachEntry) {
  if (beforeEachEntry) beforeEachEntry();
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dirFd, name, 0);
    return;
  }
  int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link that replaced the directory after the fstatat: remove the link.
    ::unlinkat(dirFd, name, 0);
    return;
  }
  // The names are collected first and the stream closed before descending, so that only one
  // descriptor per level stays open.
  std::vector<std::string> entries;
  int listFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);  // never inherited by a child started meanwhile
  if (listFd >= 0) {
    if (DIR* dir = ::fdopendir(listFd)) {
      while (const dirent* e = ::readdir(dir)) {
        std::string entry = e->d_name;
        if (entry != "." && entry != "..") entries.push_back(std::move(entry));
      }
      ::closedir(dir);
    } else {
      ::close(listFd);
    }
  }
  for (const std::string& entry : entries) removeAt(fd, entry.c_str(), beforeEachEntry);
  ::close(fd);
  ::unlinkat(dirFd, name, AT_REMOVEDIR);
}

}  // namespace

File::File(const String& path) {
  std::string p = path.str();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  path_ = String(p);
}

String File::getName() const {
  const std::string& p = path_.str();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return path_;
  return String(p.substr(slash + 1));
}

String File::getParent() const {
  const std::string& p = path_.str();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return String("/");
  return String(p.substr(0, slash));
}

bool File::exists() const {
  struct stat st;
  return ::stat(path_.c_str(), &st) == 0;
}

bool File::isDirectory() const {
  struct stat st;
  return ::stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const String& File::findInPath() {
  const char* pathVar = std::getenv("PATH");
  if (pathVar == nullptr || path_.indexOf('/') >= 0) return path_;
  std::string_view rest = pathVar;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    std::string candidate = entry.empty() ? path_.str() : std::string(entry) + "/" + path_.str();
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) {
      path_ = String(candidate);
      return path_;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return path_;
}

bool File::mkdirs() const {
  const std::string& p = path_.str();
  // Every prefix that ends before a "/", then the whole path.
  for (size_t end = p.find('/', 1);; end = p.find('/', end + 1)) {
    std::string prefix = end == std::string::npos ? p : p.substr(0, end);
    struct stat st;
    if (!prefix.empty() && ::stat(prefix.c_str(), &st) != 0) {
      if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    if (end == std::string::npos) break;
  }
  return isDirectory();
}

void File::removeTree(const std::function<void()>& beforeEachEntry) const {
  removeAt(AT_FDCWD, path_.c_str(), beforeEachEntry);
}

void File::removeEntry(int dirFd, const char* name) { removeAt(dirFd, name, {}); }

std::optional<std::string> File::realPath() const {
  char resolved[PATH_MAX];
  if (::realpath(path_.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

bool File::isWithin(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}
