// The buffers between the incoming stream and the laser during a paced write: the writing
// program's fifo and the drive's own buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vdrive {

/// What the buffers went through during one write (one session), as the state and the
/// manifest keep it.
struct BufferRecord {
  bool paced = false;      ///< false at pace 0: no speed to keep up with, nothing measured
  bool burnfree = true;    ///< the drive's BURN-Free was on
  int underruns = 0;       ///< times the drive buffer ran empty before a track was complete
  int minDriveFill = 100;  ///< percent
  int fifoEmpty = 0;       ///< times the fifo ran empty before a track was complete
  int fifoFull = 0;        ///< times the incoming stream waited for room in the fifo
  int minFifoFill = 100;   ///< percent
  int maxFifoFill = 100;   ///< percent

  /// "N underruns, BURN-Free on, min drive buffer fill P%, fifo E times empty, min fifo fill
  /// F%" (", not paced" at pace 0).
  std::string text() const;
  /// Reads `text()`'s form back; false when `text` is something else.
  static bool parse(const std::string& text, BufferRecord& record);
};

/// Time as the buffers see it; the real one by default, a virtual one in tests.
class BufferClock {
 public:
  virtual ~BufferClock() = default;
  virtual double now() = 0;
  virtual void sleep(double seconds) = 0;
  /// CLOCK_MONOTONIC and nanosleep; a stop signal ends a sleep with Stopped.
  static BufferClock& real();
};

/// The fifo (`fifoBytes`) and the drive buffer (`driveBytes`) as one store: the stream fills
/// the fifo, the fifo keeps the drive buffer full, the drive drains it at `bytesPerSecond`.
/// So the fifo runs empty first, then the drive buffer. A track starts to be written once both
/// are full (or its bytes are all in); while both are full the stream waits (the caller
/// sleeps in `arrive`). The drive buffer running empty before the track's last byte came is an
/// underrun: counted once per empty spell. With BURN-Free the drive waits until the buffers are
/// full again and goes on; without it the write has failed. At 0 bytes per second (pace 0)
/// nothing is modelled: the drive takes each byte as it comes and nothing is counted.
class DriveBuffer {
 public:
  DriveBuffer(double bytesPerSecond, int64_t driveBytes, int64_t fifoBytes, bool burnfree,
              BufferClock& clock = BufferClock::real());

  /// A new track of `bytes` (-1: as long as the input turns out to be).
  void startTrack(int64_t bytes);
  /// `n` more bytes of the track came in; waits while the buffers are full. Returns false when
  /// the drive ran empty before with BURN-Free off: the write failed, see `written`.
  bool arrive(int64_t n);
  /// The track's last byte is in: waits until the drive has written it. `tick`, when given,
  /// is called at least once a second while the drive writes what the buffers still hold
  /// (`written` then tells how far it got; the end is not ticked), as a writing program
  /// reports its progress.
  void finishTrack(const std::function<void()>& tick = {});

  /// Bytes of the track the drive has written (all that came in, less what the buffers hold).
  int64_t written() const { return arrived_ - held_; }
  /// The fill of the drive buffer and of the fifo now, in percent.
  int driveFill() const;
  int fifoFill() const;
  bool paced() const { return rate_ > 0; }
  int64_t driveBytes() const { return drive_; }
  int64_t fifoBytes() const { return fifo_; }
  const BufferRecord& record() const { return record_; }

 private:
  /// Drains what the drive wrote since the last look, noting empty spells.
  void drain(double now);

  double rate_;
  int64_t drive_;
  int64_t fifo_;
  BufferClock& clock_;
  BufferRecord record_;
  int64_t trackBytes_ = -1;
  int64_t arrived_ = 0;   ///< bytes of this track that came in
  double held_ = 0;       ///< bytes in the fifo and the drive buffer
  double last_ = 0;       ///< when `held_` was drained last
  bool writing_ = false;  ///< the drive is writing this track (the buffers were full once)
  bool driveEmpty_ = false;
  bool fifoEmpty_ = false;
  bool failed_ = false;
};

}  // namespace vdrive
