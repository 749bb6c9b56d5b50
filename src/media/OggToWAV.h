// Decodes Ogg Vorbis data to CD-quality samples.
#pragma once

#include <string>

#include "core/String.h"
#include "media/AudioToWAV.h"

class InputStream;
class Log;

/// Decodes Ogg Vorbis data to CD-quality samples.
/// The child, ogg123, reads the upload on its standard input and writes raw 16-bit samples
/// on its standard output at the stream's own sample rate and channel count; it does not
/// resample. So the identification header at the start of the upload is read first, and a
/// stream that is not 44.1 kHz stereo is refused with "Ogg Vorbis track is not 44.1 kHz
/// stereo: <rate> Hz, <n> channel(s)" before the child gets any of it.
class OggToWAV : public AudioToWAV {
 public:
  /// The configuration item that names the program.
  static constexpr Config::ProgramPath kProgramItem = &Config::ogg123Path;
  /// Bytes from the start of the stream within which the identification header is looked
  /// for. It fills the first page on its own (58 bytes); the room left covers the first
  /// pages of other streams in front of it. A stream without one there is left to ogg123.
  static constexpr size_t kHeaderSearchSize = 4096;

  /// Starts `programPath` with "-d" "raw" "-f" "-" "-q" "-".
  /// `input` (not owned) may also be given later with `setInput`. Throws when the child
  /// cannot be started; a program that cannot be executed shows as the end of its output.
  OggToWAV(Log& log, const String& programPath, InputStream* input = nullptr);

 private:
  void checkStart(const char* data, int length);

  // The start of the stream until its identification header was read.
  std::string start_;
  bool checked_ = false;
};
