/*
 * Turns a file's owner and write bits into limits on the ids it may pick. The constructor takes
 * both from the caller's stat result and does no lookup; the account database is read only when a
 * group or the fallback ids are asked for.
 */
#include "config/FileTrust.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cstdio>

FileTrust::FileTrust(const String& path, const struct stat& st, bool asRoot)
    : owner_(st.st_uid), mode_(st.st_mode) {
  if (asRoot && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "0%o", static_cast<unsigned>(st.st_mode & 07777));
    distrust_ = emptyString + "configFile " + path + " is owned by uid " +
                static_cast<int>(st.st_uid) + " with mode " + mode +
                ", which not only root can change";
  }
}

// Uid 1000 with mode 0644 passes; root's own file with 0664 fails, so its fallback is "nobody".
bool FileTrust::ownersAlone() const { return owner_ != 0 && (mode_ & (S_IWGRP | S_IWOTH)) == 0; }

bool FileTrust::mayChoose(std::optional<uid_t> user, std::optional<gid_t> group) const {
  if (trusted()) return true;
  if (!ownersAlone()) return false;
  // A given user settles the answer and `group` goes unread: ask about a group with `user` empty.
  if (user) return *user == owner_;
  if (!group || *group == 0) return false;
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(owner_, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return false;
  }
  int count = 256;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  // More than 256 groups gives -1, hence a refusal.
  if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) return false;
  groups.resize(static_cast<size_t>(count));
  return std::find(groups.begin(), groups.end(), *group) != groups.end();
}

std::pair<uid_t, gid_t> FileTrust::fallBackIds() const {
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (ownersAlone()) {
    ::getpwuid_r(owner_, &entry, buffer.data(), buffer.size(), &found);
  } else {
    ::getpwnam_r("nobody", &entry, buffer.data(), buffer.size(), &found);
  }
  const uid_t u = found != nullptr ? found->pw_uid : 65534;
  // A primary group of 0 is replaced too.
  const gid_t g = found != nullptr && found->pw_gid != 0 ? found->pw_gid : 65534;
  return {u, g};
}
