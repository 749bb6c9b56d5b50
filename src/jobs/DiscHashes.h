// What the catalogue keeps of a disc's contents, made from the bytes the server writes: the
// SHA-256 of its files, of an audio track's samples and of an image, and the creation time
// its ISO 9660 volume records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "jobs/Catalogue.h"

/// SHA-256 through OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t length);
  /// The digest as 64 lower-case hex digits; the object is done with then.
  std::string hex();

 private:
  struct Context;
  Context* context_;
};

namespace discHashes {

/// Bytes read at a time.
constexpr size_t kChunk = 1 << 20;

/// A buffer of its own pages, given back to the system when it goes: the threads of a burn
/// that pass whole files and images through it leave nothing behind in the allocator's
/// arenas. Throws when no memory is left.
class PageBuffer {
 public:
  explicit PageBuffer(size_t size);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  unsigned char* data_;
  size_t size_;
};

/// The SHA-256 of the bytes of the file at `path` from `offset` on, `length` of them (-1: to
/// the end); `bytes` gets how many were hashed. Throws "cannot read PATH: REASON".
std::string fileSha256(const std::string& path, int64_t offset, int64_t length, int64_t& bytes);

/// Every file of the tree at `root`, as mkisofs puts it on the disc (links followed, since
/// mkisofs follows them), with its path below `root` ("raw/run-17.csv"), sorted by path.
/// Files of `defaultsDir` (when not empty and there) are added at the root, as mkisofs adds
/// them; a file of the tree wins over a default of the same name.
std::vector<CatalogueFile> hashTree(const std::string& root, const std::string& defaultsDir);

/// Where the samples of a WAV file are: the offset and length of its "data" chunk. A file
/// that is not RIFF WAVE is samples from its start to its end.
void wavSamples(const std::string& path, int64_t& offset, int64_t& length);

/// Track `number` of an audio CD: the samples of the WAV file at `path`.
CatalogueTrack audioTrack(int number, const std::string& path);
/// Track `number` that is an image file: its whole bytes.
CatalogueTrack imageTrack(int number, const std::string& path);

/// Bytes from the start of an ISO 9660 image to the end of its primary volume descriptor
/// (sector 16).
constexpr size_t kDescriptorEnd = 17 * 2048;
/// What a disc's primary volume descriptor says of it. Both empty for no descriptor.
struct VolumeLabel {
  /// The volume identifier, without the blanks that pad it.
  std::string volume;
  /// The creation time: "YYYYMMDDHHMMSScc" and the zone in quarter hours with its sign
  /// ("2027010414053000+4"); empty when none is recorded.
  std::string created;
};
/// The label in `descriptor`, the 2048 bytes of sector 16; empty when the sector is no
/// primary volume descriptor.
VolumeLabel volumeLabel(const unsigned char* descriptor);
/// The same, read from sector 16 of the image file at `path`.
VolumeLabel volumeLabelOfFile(const std::string& path);

}  // namespace discHashes
