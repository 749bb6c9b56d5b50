// Read access to a disc: a CD/DVD device file or a file that holds a disc's bytes.
#pragma once

#include <cstdint>
#include <string>

/// One opened disc. Blocks are the 2048-byte sectors of a data disc, counted from the start
/// of the medium, so the addresses in an ISO 9660 tree (which are absolute, also in a later
/// session) can be read as they stand.
class Disc {
 public:
  static constexpr int kBlock = 2048;

  /// Opens `path` read-only. Returns false and sets `error` when it cannot.
  bool open(const std::string& path, std::string& error);
  /// Takes over `fd`, a drive already opened as `path` (closed with the Disc, also on failure).
  bool adopt(int fd, const std::string& path, std::string& error);
  ~Disc();
  Disc() = default;
  Disc(const Disc&) = delete;
  Disc& operator=(const Disc&) = delete;

  /// True for a device file, false for a plain file.
  bool isDevice() const { return device_; }
  /// Bytes the medium or file holds (0 when a device does not tell).
  int64_t size() const { return size_; }
  const std::string& path() const { return path_; }

  /// Asks a drive to read at most `speed` (in the drive's "x" units); ignored for a file.
  void setSpeed(int speed);

  /// Reads up to `length` bytes at byte `offset`. Returns the bytes read, fewer at the end of
  /// the medium, or -1 on a read error (`errno` set).
  int64_t read(void* buffer, int64_t offset, int64_t length);

  /// The first block of the last session: from the drive for a device; for a file by
  /// following the chain of ISO 9660 volumes, each session's volume descriptors standing 16
  /// blocks after its start, beyond the end of the session before. 0 for one session.
  int64_t lastSessionStart();

  /// The volume space size (in blocks) of the ISO 9660 volume whose session starts at
  /// `start`, or -1 when no primary volume descriptor is there.
  int64_t volumeBlocks(int64_t start);

 private:
  int64_t nextDataBlock(int64_t block);
  bool examine(std::string& error);

  std::string path_;
  int fd_ = -1;
  bool device_ = false;
  int64_t size_ = 0;
};
