// Conversion of an uploaded audio track into a CD-quality WAV file through a decoder child,
// and the readers of WAV, MP3 and Ogg Vorbis headers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Process.h"
#include "core/String.h"
#include "media/AudioInfo.h"

class AnnouncedBytes;
class InputStream;

/// Pushes counted pieces of a client stream through a decoder or resampler child that writes
/// raw 44.1 kHz, 16-bit, stereo samples, and hands the samples back in blocks of 4096 bytes.
/// The first block starts with 44 bytes of room that `writeWAVHeader` fills once the track
/// is complete, so a track file is the blocks in order followed by one header rewrite.
///
/// Both pipes of the child are used non-blocking and one wait covers both directions, so a
/// child that is blocked on a full output pipe is always read before more input is pushed.
/// The child's error output is read along the way and logged at level 5, to the child's log.
///
/// State: 0 input open, 1 input ended (`endOfInput`), 2 child's input closed, 3 child's
/// output ended. An AudioToWAV belongs to the one thread that made it.
class AudioToWAV {
 public:
  static constexpr int kBufferSize = 4096;
  static constexpr int kHeaderSize = 44;
  static constexpr int kInputOpen = 0;
  static constexpr int kInputEnded = 1;
  static constexpr int kChildInputClosed = 2;
  static constexpr int kChildOutputEnded = 3;

  /// Where `convert` and `finish` put each block.
  using BlockSink = std::function<void(const char* data, int length)>;

  /// Takes over `converter`, which must not have been started, and starts it in the current
  /// directory with separate error output. `input` (not owned, may be null) is the stream
  /// the announced bytes are read from. Throws what `Process::start` throws.
  explicit AudioToWAV(std::unique_ptr<Process> converter, InputStream* input = nullptr);
  /// Terminates a child that still runs (SIGTERM) and collects it.
  virtual ~AudioToWAV();
  AudioToWAV(const AudioToWAV&) = delete;
  AudioToWAV& operator=(const AudioToWAV&) = delete;

  /// The converter for track kind "wav", "mp3" or "ogg" (any case), its child started with
  /// `programPath` and that kind's arguments and writing to `log`; nullptr for any other kind.
  static std::unique_ptr<AudioToWAV> create(Log& log, const String& kind, const String& programPath,
                                            InputStream* input = nullptr);
  /// The accessor of the configuration item naming the program of `kind` (`soxPath`,
  /// `mpg123Path`, `ogg123Path`), nullptr when `kind` is not an audio kind.
  static Config::ProgramPath programItem(const String& kind);

  /// The stream the next announced bytes are read from (not owned).
  void setInput(InputStream& input) { input_ = &input; }
  /// `n` more bytes are to be read from the input.
  void addInput(int64_t n);
  /// No more input will be announced; the child's input is closed once all of it is passed.
  void endOfInput();

  /// Moves data until a block is ready and returns its length, with `block` pointing into
  /// the output buffer (valid until the next call). 0 means that more input must be
  /// announced first (state 0) or, after `endOfInput`, that the conversion is complete.
  /// Throws "unexpected end of inStream" when the input ends before the announced bytes
  /// arrived, and "unexpected end of converter" when the child ends its output while input
  /// is still to be converted; the rest of the announced input is read and dropped first.
  /// A track refused by the input check (`setInputCheck`) fails the same way with the
  /// check's failure.
  int getBlock(const char*& block);

  /// One uploaded piece: reads the announced bytes of `data` through the child and gives
  /// every block to `sink` until `getBlock` returns 0. When the sink or the conversion
  /// fails, the remaining blocks are taken and dropped (until 0 or a further failure) and
  /// the first failure is thrown; what the converter stopped reading is left in `data`,
  /// whose owner reads past it, so the stream stays in step with the client. Samples the
  /// child has not produced by the time the piece is passed on come with a later piece or
  /// `finish`.
  void convert(AnnouncedBytes& data, const BlockSink& sink);
  /// The end of the track: `endOfInput`, then every remaining block to `sink`. A failure,
  /// of the sink or of the conversion, ends the loop and is not reported. When all blocks
  /// were given and the child then reports failure by its exit status (and no conversion
  /// failure of this track was thrown before), throws "unexpected end of converter".
  void finish(const BlockSink& sink);

  /// Writes the 44-byte header for the total output at the start of `file` and flushes it.
  /// False, with errno set, when the file could not be positioned, written or flushed.
  [[nodiscard]] bool writeWAVHeader(FILE* file) const;
  /// The same on a descriptor (written at offset 0 without moving the file offset).
  [[nodiscard]] bool writeWAVHeader(int fd) const;
  /// The header of a CD-quality WAV file holding `dataSize` bytes of samples. Sizes that do
  /// not fit the 32-bit fields are stored as 0xFFFFFFFF.
  static void makeWAVHeader(char (&header)[kHeaderSize], int64_t dataSize);

  /// PCM bytes received from the child so far (the header's room not included).
  int64_t totalOutput() const { return totalOutput_; }
  int state() const { return state_; }
  /// The child (for its arguments and result).
  Process& process() { return *converter_; }

  /// Fills `info` from the canonical 44-byte header of the WAV file `path`. Throws
  /// "Cannot open <path>", "is not a WAV" or "has an invalid format".
  static void readWAVHeader(WAVInfo& info, const char* path);
  /// Fills `info` from the first MP3 frame header of `path`. Throws "Cannot open <path>" or
  /// "is not a MP3".
  static void readMP3Header(MP3Info& info, const char* path);
  /// Fills `info` from the Vorbis identification header and the last stream pages of
  /// `path`. Throws "Cannot open <path>", "no Vorbis identification header",
  /// "unknown vorbis_version <n>" or "Unexpected end of input stream".
  static void readOggHeader(OggInfo& info, const char* path);
  /// Fills channels, sample rate and Vorbis version of `info` from the first Vorbis
  /// identification header in the `size` bytes at `data` (the start of an Ogg stream).
  /// Throws "no Vorbis identification header", "unknown vorbis_version <n>" or "Unexpected
  /// end of input stream" (the header is cut off by the end of the bytes).
  static void readOggIdentification(OggInfo& info, const char* data, size_t size);

 protected:
  /// Sees every run of input bytes, in order, as it is read from the client and before
  /// any of it is passed to the child.
  using InputCheck = std::function<void(const char* data, int length)>;
  /// An Exception thrown by `check` refuses the track: the rest of the announced input is
  /// read and dropped, the child's input is closed, and `getBlock` throws that failure now
  /// and for every later piece of the track.
  void setInputCheck(InputCheck check) { inputCheck_ = std::move(check); }

 private:
  void passInput();
  void drainErrors();
  void dropAnnouncedInput();
  [[noreturn]] void throwRefusal();

  InputStream* input_;
  std::unique_ptr<Process> converter_;
  // 64-bit: a long upload of compressed audio yields more than 2 GiB of samples.
  int64_t inputRemaining_ = 0;
  int inputPosition_ = 0;
  int inputFill_ = 0;
  int outputFill_ = kHeaderSize;
  int64_t totalOutput_ = 0;
  // False once the child's input is closed, by us or because the child stopped reading it.
  bool childInputOpen_ = true;
  // True once the conversion failed ("unexpected end of converter" or of inStream): the
  // track's failure is reported once, not again by `finish`.
  bool failed_ = false;
  InputCheck inputCheck_;
  // What the input check refused the track with; thrown for every later piece.
  std::optional<Exception> refusal_;
  // Error output of the child not yet logged (an unfinished line).
  std::string errorText_;
  int state_ = kInputOpen;
  char inputBuffer_[kBufferSize];
  char outputBuffer_[kBufferSize];
};
