// CD-quality WAV files: the audio tracks cdrecord takes and the virtual drive stores.
#pragma once

#include <cstdint>
#include <string>

namespace vdrive {

/// Where the samples of a WAV file lie.
struct AudioFile {
  int64_t dataOffset = 0;
  int64_t dataBytes = 0;

  /// Reads the header of the WAV file open on `fd` (of `fileSize` bytes); returns an empty text
  /// when it holds 44.1 kHz 16-bit stereo PCM, otherwise what is wrong with it.
  std::string read(int fd, int64_t fileSize);

  /// The 44-byte header of a CD-quality WAV file holding `bytes` of samples.
  static std::string header(int64_t bytes);
};

}  // namespace vdrive
