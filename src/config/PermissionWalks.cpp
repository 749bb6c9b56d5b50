/*
 * Both tree checks recurse alike: examine the path, list it if it is a directory, descend, and
 * pass the first failure straight up as false.
 */
#include "config/PermissionWalks.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// The stream is closed before the caller descends, so deep trees don't hold a descriptor per
// level.
bool entriesOf(const std::string& path, std::vector<std::string>& names) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  while (const dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  return true;
}

// Only the first matching class counts: mode 0466 owned by `uid` fails, since 0466 & 0600 is 0400,
// although others may write.
bool mayReadAndWrite(const struct stat& st, uid_t uid, gid_t gid) {
  mode_t need;
  if (st.st_uid == uid) {
    need = S_IRUSR | S_IWUSR;
  } else if (st.st_gid == gid) {
    need = S_IRGRP | S_IWGRP;
  } else {
    need = S_IROTH | S_IWOTH;
  }
  return (st.st_mode & need) == need;
}

bool accessWalk(const std::string& path, uid_t uid, gid_t gid, int depth) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !mayReadAndWrite(st, uid, gid)) return false;
  // As stat follows links, `depth` also ends a walk through a link leading back up.
  if (!S_ISDIR(st.st_mode) || depth <= 0) return true;
  std::vector<std::string> names;
  if (!entriesOf(path, names)) return false;
  for (const std::string& name : names) {
    if (!accessWalk(path + "/" + name, uid, gid, depth - 1)) return false;
  }
  return true;
}

bool ownerWalk(const std::string& path, uid_t uid) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid != uid) return false;
  // After lstat a link is no directory, so link cycles cannot arise here.
  if (!S_ISDIR(st.st_mode)) return true;
  std::vector<std::string> names;
  if (!entriesOf(path, names)) return false;
  for (const std::string& name : names) {
    if (!ownerWalk(path + "/" + name, uid)) return false;
  }
  return true;
}

}  // namespace

bool checkAccess(const String& path, uid_t uid, gid_t gid, int depth) {
  return accessWalk(path.str(), uid, gid, depth);
}

bool checkOwner(const String& path, uid_t uid) { return ownerWalk(path.str(), uid); }
