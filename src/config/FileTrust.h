// How far root follows the configuration file it read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <utility>
#include <vector>

#include "core/String.h"

/// Read as root, the file decides what root does at start-up (the set-user-id copies, the
/// user the daemon becomes): only a file that no one but root can change may decide that.
/// A distrusted file decides none of it, and what it was refused is kept for the log.
class FileTrust {
 public:
  /// A file read without root rights: trusted, it decides nothing root does.
  FileTrust() = default;
  /// The trust of the file `path` of status `st`, read as root when `asRoot`.
  FileTrust(const String& path, const struct stat& st, bool asRoot);

  /// Why the file is not root's alone ("configFile <path> is owned by uid <n> with mode
  /// <m>, which not only root can change"), or empty.
  const String& distrust() const { return distrust_; }
  bool trusted() const { return distrust_.empty(); }
  /// Whether the file may choose this user or group: any when trusted; else, when its owner
  /// alone can write it, that owner and a group the owner has anyway; never root.
  bool mayChoose(std::optional<uid_t> user, std::optional<gid_t> group) const;
  /// The user and group a distrusted file gets in place of root's: its owner's when the
  /// owner alone can write it (no more than it has), else the system's user without rights.
  std::pair<uid_t, gid_t> fallBackIds() const;
  /// Keeps the record of something the file was not let decide.
  void refuse(String record) { refusals_.push_back(std::move(record)); }
  const std::vector<String>& refusals() const { return refusals_; }

 private:
  bool ownersAlone() const;

  String distrust_;
  uid_t owner_ = 0;
  mode_t mode_ = 0;
  std::vector<String> refusals_;
};
