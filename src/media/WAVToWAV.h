// Resamples WAV data of any rate, sample size and channel count to CD quality.
#pragma once

#include "core/String.h"
#include "media/AudioToWAV.h"

class InputStream;
class Log;

/// Resamples WAV data of any rate, sample size and channel count to CD quality.
/// The child, sox, reads the upload on its standard input and writes raw 44.1 kHz,
/// 16-bit, stereo samples on its standard output.
class WAVToWAV : public AudioToWAV {
 public:
  /// The configuration item that names the program.
  static constexpr Config::ProgramPath kProgramItem = &Config::soxPath;

  /// Starts `programPath` with "-t" ".wav" "-" "-t" ".raw" "-r" "44100" "-b" "16" "-c" "2" "-".
  /// sox 14 asks for 16-bit samples with "-b" "16"; it refuses the older "-w".
  /// `input` (not owned) may also be given later with `setInput`. Throws when the child
  /// cannot be started; a program that cannot be executed shows as the end of its output.
  WAVToWAV(Log& log, const String& programPath, InputStream* input = nullptr);
};
