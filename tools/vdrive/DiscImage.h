// The bytes of a disc: a sparse file with each data session at its own start block.
#pragma once

#include <cstdint>
#include <string>

namespace vdrive {

/// An open disc image (or any file holding one). Closes its descriptor at the end.
class DiscImage {
 public:
  /// Opens `path` for reading and writing, creating it when `create` is set. Throws Failure.
  DiscImage(const std::string& path, bool create);
  ~DiscImage();
  DiscImage(const DiscImage&) = delete;
  DiscImage& operator=(const DiscImage&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  /// Turns [offset, offset + length) into a hole, so that a new session starts on zeros.
  void punch(int64_t offset, int64_t length);
  /// Makes the file at least `size` bytes long (the added part a hole).
  void extend(int64_t size);
  /// Cuts the file to `size` bytes.
  void truncate(int64_t size);
  /// Copies `length` bytes of `from` at `fromOffset` to `toOffset` here, leaving holes of the
  /// source as holes. Throws Failure.
  void copyFrom(const DiscImage& from, int64_t fromOffset, int64_t toOffset, int64_t length);

  /// The volume size in blocks of the ISO 9660 file system whose session starts at block
  /// `sessionStart` (its primary volume descriptor is 16 blocks further), or -1.
  int64_t isoBlocks(int64_t sessionStart) const;
  /// Copies the volume descriptors of the session at `sessionStart` over those at block 16,
  /// so that a reader starting at the beginning of the disc sees the latest session (whose
  /// directory also holds the files of the sessions before it). The copies carry `discEnd`
  /// (the block after the session) as their volume size, as growisofs writes them on a grown
  /// DVD+RW: mkisofs gives a further session's descriptors the size of that session alone,
  /// which readers that check where the directories lie refuse. Does nothing when that
  /// session holds no ISO 9660 file system.
  void promoteSession(int64_t sessionStart, int64_t discEnd);

  /// Reads exactly `length` bytes at `offset` (zeros past the end of the file).
  void readAt(void* buffer, int64_t length, int64_t offset) const;
  void writeAt(const void* buffer, int64_t length, int64_t offset);

 private:
  std::string path_;
  int fd_;
};

}  // namespace vdrive
