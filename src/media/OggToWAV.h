// Decodes Ogg Vorbis data to CD-quality samples.
#pragma once

#include "core/String.h"
#include "media/AudioToWAV.h"

class InputStream;

/// Decodes Ogg Vorbis data to CD-quality samples.
/// The child, ogg123, reads the upload on its standard input and writes raw 44.1 kHz,
/// 16-bit, stereo samples on its standard output.
class OggToWAV : public AudioToWAV {
 public:
  /// The configuration item that names the program.
  static constexpr const char* kProgramItem = "ogg123Path";

  /// Starts `programPath` with "-d" "raw" "-f" "-" "-q" "-".
  /// `input` (not owned) may also be given later with `setInput`. Throws when the child
  /// cannot be started; a program that cannot be executed shows as the end of its output.
  explicit OggToWAV(const String& programPath, InputStream* input = nullptr);
};
