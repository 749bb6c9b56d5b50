// Numbers as cdrecord shows them.
#pragma once

#include <cstdint>
#include <string>

#include "Failure.h"

namespace vdrive {

/// mm:ss/ff of a sector address as cdrecord shows it (with the 150-sector offset; negative
/// addresses are those of the lead-in).
inline std::string msf(int64_t lba, char sep = ':', char frameSep = '/') {
  int64_t a = lba + 150;
  if (a < 0) a += 450000;
  return format("%02lld%c%02lld%c%02lld", static_cast<long long>(a / 4500), sep,
                static_cast<long long>(a / 75 % 60), frameSep, static_cast<long long>(a % 75));
}

/// Whole megabytes, as in "Track 01: data  586 MB".
inline int64_t megabytes(int64_t bytes) { return bytes >> 20; }

}  // namespace vdrive
