// The ISO 9660 file system of a disc's last session, read through libiso9660's records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Disc.h"

/// One file or directory of the volume.
struct IsoEntry {
  /// A piece of a file's data; a file larger than 4 GB is recorded in several.
  struct Extent {
    int64_t block = 0;
    int64_t bytes = 0;
  };
  /// The name the comparison matches: the Rock Ridge or Joliet name, or the ISO 9660
  /// identifier without its version and without the dot mkisofs puts after a name that has none.
  std::string name;
  bool directory = false;
  /// A Rock Ridge symbolic link and what it points to.
  bool symlink = false;
  std::string target;
  std::vector<Extent> extents;

  int64_t size() const;
  /// The block the data starts at (0 for an empty file).
  int64_t firstBlock() const { return extents.empty() ? 0 : extents.front().block; }
};

/// Which names the volume carries, in the order they are preferred.
enum class Naming { kRockRidge, kJoliet, kIso };

/// The file tree of one session. Rock Ridge names are taken when the primary tree has them,
/// else the Joliet tree when there is one, else the plain ISO 9660 names.
class IsoVolume {
 public:
  /// Reads the volume descriptors of the session that starts at block `sessionStart`.
  bool open(Disc& disc, int64_t sessionStart, std::string& error);

  Naming naming() const { return naming_; }
  const IsoEntry& root() const { return root_; }
  /// True when the tree may carry files of earlier sessions: the session does not start the
  /// disc, or (a DVD+RW grown in place) its root lies far beyond the first volume descriptors.
  bool mayHoldEarlierSessions() const;
  /// The entries of directory `dir`, without "." and "..", in the order recorded.
  bool list(const IsoEntry& dir, std::vector<IsoEntry>& entries, std::string& error);

 private:
  bool readDirectory(const IsoEntry& dir, std::vector<unsigned char>& bytes, std::string& error);
  bool hasRockRidge(const IsoEntry& root);
  /// Points `entry` at the directory that mkisofs moved to `block` (a tree deeper than eight).
  bool relocatedDirectory(int64_t block, IsoEntry& entry);

  Disc* disc_ = nullptr;
  int64_t sessionStart_ = 0;
  int skip_ = 0;  // bytes every system use area begins with (Rock Ridge "SP")
  Naming naming_ = Naming::kIso;
  IsoEntry root_;
};
