// Decodes MP3 data to CD-quality samples.
#pragma once

#include "core/String.h"
#include "media/AudioToWAV.h"

class InputStream;
class Log;

/// Decodes MP3 data to CD-quality samples.
/// The child, mpg123, reads the upload on its standard input and writes raw 44.1 kHz,
/// 16-bit, stereo samples on its standard output.
class MP3ToWAV : public AudioToWAV {
 public:
  /// The configuration item that names the program.
  static constexpr Config::ProgramPath kProgramItem = &Config::mpg123Path;

  /// Starts `programPath` with "-q" "-r" "44100" "-s" "--stereo" "-".
  /// `input` (not owned) may also be given later with `setInput`. Throws when the child
  /// cannot be started; a program that cannot be executed shows as the end of its output.
  MP3ToWAV(Log& log, const String& programPath, InputStream* input = nullptr);
};
