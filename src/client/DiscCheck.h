// `kiln check-disc`: a disc (a drive's block device or an image file) read on the user's
// machine, its files hashed and compared with what the catalogue says was written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/Catalogue.h"

/// Exit statuses of check-disc besides 0 (every file intact), 1 (it could not check: the
/// disc cannot be read, a server failed) and 2 (a bad command line).
constexpr int kCheckDiffers = 3;         ///< a file changed, missing or unreadable
constexpr int kCheckNotInCatalogue = 4;  ///< no server's catalogue has the disc

/// One file of the disc as it was read.
struct DiscFile {
  enum class State {
    Read,        ///< `sha256` holds its hash
    Missing,     ///< its data lies beyond the end of the disc or image (a disc cut short)
    Unreadable,  ///< reading it failed; `problem` says why
  };
  /// Its path on the disc, "/" between components, no leading "/".
  std::string path;
  uint64_t size = 0;
  State state = State::Read;
  std::string sha256;
  std::string problem;
};

/// A disc opened with libisofs: its volume name, creation time and file tree, read from the
/// session the disc presents (the last of a multi-session disc, whose tree holds the files
/// of the earlier ones too).
class DiscReader {
 public:
  /// Opens `path` (an image file or a block device) and reads the volume descriptor and
  /// tree of the session that starts at block `start` (0: the one the disc presents).
  /// Throws "cannot open PATH: ..." or "PATH holds no ISO 9660 file system: ...".
  explicit DiscReader(const std::string& path, uint32_t start = 0);
  ~DiscReader();
  DiscReader(const DiscReader&) = delete;
  DiscReader& operator=(const DiscReader&) = delete;

  const std::string& volume() const { return volume_; }
  /// The primary volume descriptor's creation time in the catalogue's form (empty if none).
  const std::string& created() const { return created_; }
  /// The regular files of the tree (no data read yet).
  size_t fileCount() const;
  /// The bytes of those files.
  uint64_t dataBytes() const;

  /// Reads every file, in the order its data lies on the disc, in large reads, hashing it
  /// with SHA-256 as it goes. `progress` hears the bytes read so far after each read (and
  /// may throw to stop).
  std::vector<DiscFile> readFiles(const std::function<void(uint64_t)>& progress = {});

  /// The SHA-256 of the disc's first `bytes` bytes (an image track as it was written); empty
  /// when the disc holds fewer. Throws "cannot read PATH: ..." on a read error. `progress`
  /// hears the bytes read so far, as of readFiles.
  std::string hashStart(uint64_t bytes, const std::function<void(uint64_t)>& progress = {});

  /// Whether the byte at `byte` from the disc's start is part of a file's data.
  bool holdsDataAt(uint64_t byte) const;

  /// The bytes of the disc or image.
  uint64_t size() const { return end_; }

  /// Where a file's data lies (DiscCheck.cpp).
  struct Extent;

 private:
  std::string path_;
  std::string volume_;
  std::string created_;
  std::vector<Extent> extents_;
  int fd_ = -1;
  uint64_t end_ = 0;
};

/// The start block of session `number` (1 for the first) of the multi-session image at
/// `path`: each later session's primary volume descriptor lies 16 blocks after its start,
/// outside every file of the tree the disc presents. Throws when the image
/// has fewer sessions, and for the first session of an image whose first descriptors are a
/// later session's (as on a grown DVD+RW and the virtual drive's output tray, which start
/// with the last session's so that any reader shows every file).
uint32_t sessionStart(const std::string& path, int number);

/// What a check found, each list sorted by path.
struct CheckOutcome {
  std::vector<std::string> intact, changed, missing, unreadable;
  /// Files of the disc that the manifest does not name (an earlier session's, or added).
  std::vector<std::string> unlisted;
  /// Why each of `unreadable` could not be read, in the same order.
  std::vector<std::string> problems;

  bool allIntact() const { return changed.empty() && missing.empty() && unreadable.empty(); }
};

/// Compares the files read with the FILE items of `manifest`: same size and SHA-256 is
/// intact; another size or hash changed; a file the manifest names and the disc does not
/// hold, or whose data lies beyond the disc's end, missing. A file the disc holds under
/// another name (the ISO 9660 names of a disc without Rock Ridge and Joliet), with the same
/// size and SHA-256 and named by no manifest item, is that item's, intact.
CheckOutcome compareWithManifest(const std::vector<ManifestItem>& manifest,
                                 const std::vector<DiscFile>& files);

/// The line of an image track's check: "image: intact (N MB)", or changed, or missing
/// when the disc holds fewer bytes than were written.
std::string imageText(const ManifestItem& image, const std::string& sha256, uint64_t discBytes);

/// The report of a check: a line for each kind with its count and the first `firstNames`
/// names, "intact" first.
std::string outcomeText(const CheckOutcome& outcome, size_t firstNames = 10);
