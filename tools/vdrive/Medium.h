// The kinds of media the virtual drives take.
#pragma once

#include <cstdint>
#include <string>

namespace vdrive {

/// One kind of medium: its name as the control command and the drives file spell it, its
/// capacity in blocks (2048 bytes of data each), and what it can do.
struct MediumKind {
  const char* name;
  int64_t capacity;
  bool erasable;
  bool dvd;
};

/// The kind named `name` (CD-R, CD-RW, DVD+R, DVD+RW), or nullptr.
const MediumKind* findKind(const std::string& name);

/// Bytes of one audio sector and of one data block.
constexpr int64_t kAudioSector = 2352;
constexpr int64_t kBlock = 2048;

}  // namespace vdrive
