/*
 * Gives access to a disc image or track file by byte offset, and keeps such files sparse. Reads
 * and writes loop until the full length is done, and system errors there become a Failure.
 * copyFrom builds on punch, readAt, writeAt and extend to copy only the parts of a file that hold
 * data. isoBlocks and promoteSession work one level higher, on the ISO 9660 volume descriptors
 * inside the image.
 */
#include "DiscImage.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Failure.h"
#include "Medium.h"

namespace vdrive {

// An existing file keeps its content and length even with create, as nothing is truncated. The
// file is opened for writing in both cases, so a mere source must permit that too.
DiscImage::DiscImage(const std::string& path, bool create) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
  if (fd_ < 0) throw Failure(format("cannot open %s: %s", path.c_str(), std::strerror(errno)));
}

DiscImage::~DiscImage() { ::close(fd_); }

void DiscImage::punch(int64_t offset, int64_t length) {
  struct stat st;
  // Nothing needs clearing past the end of the file, because readAt already gives zeros there.
  if (length <= 0 || ::fstat(fd_, &st) != 0 || offset >= st.st_size) return;
  if (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) == 0) return;
  // A file system without holes: write zeros instead.
  std::vector<char> zeros(1 << 20);
  int64_t end = std::min<int64_t>(offset + length, st.st_size);
  for (int64_t at = offset; at < end;) {
    int64_t n = std::min<int64_t>(zeros.size(), end - at);
    writeAt(zeros.data(), n, at);
    at += n;
  }
}

void DiscImage::extend(int64_t size) {
  struct stat st;
  if (::fstat(fd_, &st) == 0 && st.st_size < size) truncate(size);
}

void DiscImage::truncate(int64_t size) {
  if (::ftruncate(fd_, size) != 0) {
    throw Failure(format("cannot resize %s: %s", path_.c_str(), std::strerror(errno)));
  }
}

void DiscImage::readAt(void* buffer, int64_t length, int64_t offset) const {
  char* p = static_cast<char*>(buffer);
  while (length > 0) {
    ssize_t n = ::pread(fd_, p, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(format("cannot read %s: %s", path_.c_str(), std::strerror(errno)));
    if (n == 0) {
      // Past the end of the file the rest reads as zeros: 300 bytes read at offset 50 of a
      // 100-byte file are 50 bytes of content and 250 zeros.
      std::memset(p, 0, length);
      return;
    }
    p += n;
    offset += n;
    length -= n;
  }
}

void DiscImage::writeAt(const void* buffer, int64_t length, int64_t offset) {
  const char* p = static_cast<const char*>(buffer);
  while (length > 0) {
    ssize_t n = ::pwrite(fd_, p, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure(format("cannot write %s: %s", path_.c_str(), std::strerror(errno)));
    p += n;
    offset += n;
    length -= n;
  }
}

void DiscImage::copyFrom(const DiscImage& from, int64_t fromOffset, int64_t toOffset,
                         int64_t length) {
  // Cleared first, since the loop skips the holes of the source and old bytes would otherwise show
  // through.
  punch(toOffset, length);
  std::vector<char> buffer(1 << 20);
  int64_t end = fromOffset + length;
  int64_t at = fromOffset;
  while (at < end) {
    // This moves the descriptor's file position, which does no harm because reads and writes here
    // pass their own offsets.
    off_t data = ::lseek(from.fd(), at, SEEK_DATA);
    if (data < 0) break;  // only a hole (or the end of the file) is left
    if (data >= end) break;
    off_t hole = ::lseek(from.fd(), data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    for (int64_t p = data; p < hole;) {
      int64_t n = std::min<int64_t>(buffer.size(), hole - p);
      from.readAt(buffer.data(), n, p);
      writeAt(buffer.data(), n, toOffset + (p - fromOffset));
      p += n;
    }
    at = hole;
  }
  // A hole at the end writes nothing, so the length has to be set separately.
  extend(toOffset + length);
}

namespace {

bool isDescriptor(const unsigned char* block) {
  return std::memcmp(block + 1, "CD001", 5) == 0 && block[6] == 1;
}

}  // namespace

int64_t DiscImage::isoBlocks(int64_t sessionStart) const {
  unsigned char block[kBlock];
  readAt(block, kBlock, (sessionStart + 16) * kBlock);
  // Block 16 of a session must be a primary descriptor (type 1); otherwise the answer is -1, as
  // for zeros read past the end.
  if (!isDescriptor(block) || block[0] != 1) return -1;
  // Volume space size, both-endian: the little-endian half first.
  return static_cast<int64_t>(block[80]) | static_cast<int64_t>(block[81]) << 8 |
         static_cast<int64_t>(block[82]) << 16 | static_cast<int64_t>(block[83]) << 24;
}

// Copies a later session's descriptors over those at the start of the disc, so that a reader
// starting there finds the newest file system. A session at block 0 is already in place.
void DiscImage::promoteSession(int64_t sessionStart, int64_t discEnd) {
  if (sessionStart <= 0 || isoBlocks(sessionStart) < 0) return;
  unsigned char block[kBlock];
  for (int64_t i = 16; i < 16 + 64; ++i) {
    readAt(block, kBlock, (sessionStart + i) * kBlock);
    if (!isDescriptor(block)) break;
    if (block[0] == 1 || block[0] == 2) {
      // The volume space size of a primary or supplementary descriptor, both-endian.
      uint32_t size = static_cast<uint32_t>(discEnd);
      for (int k = 0; k < 4; ++k) {
        block[80 + k] = static_cast<unsigned char>(size >> (8 * k));
        // The big-endian half fills bytes 84 to 87 backwards: 300 gives 2C 01 00 00 and then 00 00
        // 01 2C.
        block[87 - k] = static_cast<unsigned char>(size >> (8 * k));
      }
    }
    writeAt(block, kBlock, i * kBlock);
    if (block[0] == 255) break;  // the set terminator
  }
}

}  // namespace vdrive
