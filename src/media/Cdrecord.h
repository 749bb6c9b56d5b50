// cdrecord as a child process whose messages are interpreted while they are read.
#pragma once

#include <array>
#include <optional>

#include "core/Exception.h"
#include "core/Process.h"
#include "core/String.h"

struct MediumInfo;

/// One run of cdrecord against a drive. `readLine` returns each line as `Process` does and
/// interprets it on the way: per SCSI opcode the sense data of the last failure and a count
/// of clean finishes, the capacity, sector size, ATIP and write-mode lines into the
/// connection's `MediumInfo`, the write progress in megabytes with the fifo fill, and the
/// messages after which a write must not go on, which throw.
///
/// Exceptions of `readLine` (exact texts): "can't read first writable address", "may not
/// fit", "restartWithoutMulti", "Hardware error. Try again!", "Trying to use high speed
/// medium on low speed writer.", and "timeout" from a read with a time-out; "timeout" is of
/// kind `Timeout`, "restartWithoutMulti" of kind `MustCloseDisc` and "can't read first
/// writable address" of kind `DiscClosed`. The child is
/// terminated before "may not fit" and "restartWithoutMulti"; otherwise it is killed when
/// the object is destroyed. Lives on the stack of one connection thread.
class Config;

class Cdrecord : public Process {
 public:
  /// Opcodes of the sense table: the first byte of a SCSI command block.
  static constexpr int kOpcodes = 256;
  /// Longest sense description kept.
  static constexpr int kDescriptionSize = 45;
  /// Progress kinds of the latest line.
  static constexpr int kNoProgress = 0;
  static constexpr int kCapacity = 1;
  static constexpr int kTrackProgress = 2;

  /// cdrecord (`config`'s `cdrecordPath`) with the first argument "dev=<address>", the
  /// address of writer `writerNo` from `config`'s writer list. `medium` is the
  /// connection's record, or nullptr (inquiry, eject, load, multi-session query). Throws the
  /// configuration's access error when `cdrecordPath` is missing or mistyped, and
  /// "no writer <n> configured" for a writer number outside the list. The process writes to
  /// `log`.
  Cdrecord(Log& log, const Config& config, int writerNo, MediumInfo* medium);
  /// `program` with the first argument "dev=<device>": for a reader, and for tests.
  Cdrecord(Log& log, const char* program, const String& device, MediumInfo* medium);

  /// The program to run for cdrecord: the configuration's `cdrecordPath`, with "-dummy"
  /// appended when "simulation" is on and the checks have not resolved it so already.
  static String configuredProgram(const Config& config);

  /// The next line (nullptr at the end of the output), interpreted by `interpret`.
  const char* readLine(int timeoutSeconds) override;
  /// Applies the first matching rule of cdrecord's messages to `line`; throws as described
  /// for the class. Called by `readLine` for every line.
  void interpret(const char* line);

  /// The text that best explains a failed run: the description of the first failed
  /// command, else "may not fit" after that warning, else "perhaps a DVD+RW" when the ATIP
  /// showed an unidentified disc; none otherwise.
  std::optional<String> errorText() const;
  /// The error of a failed run: `errorText` (of kind `WrongMedium` for "perhaps a
  /// DVD+RW"), else `fallback`.
  Exception failure(const String& fallback) const;
  /// Megabytes written so far (finished tracks plus the current one) and of all tracks.
  void getMB(int& written, int& total) const;
  /// `kNoProgress`, `kCapacity` or `kTrackProgress` for the latest line.
  int progressKind() const { return progressKind_; }
  /// Fifo fill in percent of the latest progress line.
  int fifo() const { return fifo_; }
  /// Silences the may-not-fit warning (the user asked for overburning). Call before start.
  void setOverburnAllowed() { overburnAllowed_ = true; }
  /// Marks a blanking run: cdrecord announces a blank like a write ("Last chance to quit")
  /// after the capacity of the disc still written, so the checks of a write that may not
  /// fit or cannot take another session must not stop it. Call before start.
  void setBlanking() { blanking_ = true; }
  /// Whether cdrecord warned that the data may not fit (and overburning was not allowed).
  bool mayNotFit() const { return mayNotFit_; }

  // The sense table, by opcode 0..255 (0 is TEST UNIT READY). Out of range gives -1.
  /// Sense key of the last failure, -1 when none.
  int senseKey(int opcode) const;
  /// Additional sense code of the last failure.
  int senseCode(int opcode) const;
  /// Sense qualifier of the last failure.
  int senseQual(int opcode) const;
  /// Commands of this opcode that finished with key, code and qualifier all 0.
  int cleanFinishes(int opcode) const;
  /// The sense description of the last failure (at most 45 characters), or none.
  std::optional<String> senseDescription(int opcode) const;
  /// First and last opcode that failed with sense data, -1 when none did.
  int firstFailedOpcode() const { return firstFailedOpcode_; }
  int lastFailedOpcode() const { return lastFailedOpcode_; }

 private:
  struct Sense {
    int key = -1;
    int code = 0;
    int qual = 0;
    std::optional<String> description;
    int cleanFinishes = 0;
  };
  const Sense* entry(int opcode) const;

  std::array<Sense, kOpcodes> sense_{};
  int firstFailedOpcode_ = -1;
  int currentOpcode_ = -1;
  int lastFailedOpcode_ = -1;
  int pendingKey_ = -1;
  int pendingCode_ = 0;
  int pendingQual_ = 0;
  bool mayNotFit_ = false;
  int progressKind_ = kNoProgress;
  MediumInfo* medium_;
  int fifo_ = 0;
  int finishedMB_ = 0;
  /// The number of the track whose complete line was counted last (0: none yet).
  int lastFinishedTrack_ = 0;
  int currentMB_ = 0;
  int totalMB_ = 0;
  bool overburnAllowed_ = false;
  bool blanking_ = false;
};
