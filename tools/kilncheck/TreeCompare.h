// Comparing a directory tree, file by file, with the file system on a disc.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "Disc.h"
#include "IsoVolume.h"
#include "Report.h"

/// Walks the source tree and the disc's tree side by side. Every file is matched by name (as
/// `IsoVolume` gives the names), its size and its bytes compared; a file or directory on one
/// side only is a difference, except for what earlier sessions left on a multi-session disc:
/// their files lie before the last session's directories and are not part of this source.
/// Symbolic links in the source are followed, as the daemon's mkisofs call follows them.
class TreeCompare {
 public:
  TreeCompare(Disc& disc, IsoVolume& volume, Report& report)
      : disc_(disc), volume_(volume), report_(report) {}

  /// Compares the tree below `sourceDir`. Differences go to the report; returns false only
  /// when the disc's tree could not be read at all (the reason in `error`).
  bool run(const std::string& sourceDir, std::string& error);

 private:
  struct SourceEntry {
    std::string name;
    bool directory = false;
    bool symlink = false;
    std::string target;
    int64_t size = 0;
  };

  void compareDirectory(const std::string& sourcePath, const std::string& shown,
                        const IsoEntry& discDir);
  void compareFile(const std::string& sourcePath, const std::string& shown,
                   const SourceEntry& source, const IsoEntry& disc);
  bool listSource(const std::string& dir, const std::string& shown,
                  std::vector<SourceEntry>& entries);
  /// Pairs each source entry with its disc entry (index, or -1).
  std::vector<int> match(const std::vector<SourceEntry>& source,
                         const std::vector<IsoEntry>& disc);
  /// True when `entry`, found on the disc only, holds something this session wrote.
  /// `seen` holds the directories looked into: one that a broken disc records inside itself
  /// is not looked into again.
  bool writtenNow(const IsoEntry& entry, int depth, std::set<int64_t>& seen);

  Disc& disc_;
  IsoVolume& volume_;
  Report& report_;
  std::vector<char> sourceBuffer_;
  std::vector<char> discBuffer_;
};
