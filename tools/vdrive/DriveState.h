// The state of one virtual drive: its tray, the medium in it, the sessions and tracks written,
// and the faults set for it. Kept in the drive directory's `state` file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DriveBuffer.h"

namespace vdrive {

/// One track. Data tracks live in the drive's disc image at `start` × 2048 bytes; audio tracks
/// in a file of their own (`track-NN.wav` in the drive directory). `start` and `blocks` count
/// sectors as the table of contents shows them.
struct Track {
  int number = 1;
  int64_t start = 0;
  int64_t blocks = 0;
  bool audio = false;
  int64_t bytes = 0;  ///< bytes of data (audio: of samples) stored
};

/// One session: sectors [start, end), open for a further session, closed (the disc is
/// finalised after it) or incomplete (its writer stopped before the end).
struct Session {
  enum class Status { open, closed, incomplete };
  int64_t start = 0;
  int64_t end = 0;
  Status status = Status::open;
  std::vector<Track> tracks;
  /// What the write's buffers went through; none for a disc that came from elsewhere.
  std::optional<BufferRecord> buffer;

  bool hasData() const;
  bool hasAudio() const;
};

/// A fault set with `kiln-vdrive fault`: its name, how many more times it fires, and its
/// arguments (the sense values and text, or the megabytes before a crash).
struct Fault {
  std::string name;
  int count = 1;
  std::vector<std::string> args;
};

class DriveState {
 public:
  bool trayOpen = false;
  std::string kind;  ///< medium kind, empty when the drive holds none
  int64_t capacity = 0;
  bool formatted = false;  ///< a DVD+RW that dvd+rw-format formatted
  /// Put in by a person (`kiln-vdrive insert`), not by autoload: autoload brings it back after
  /// an eject instead of a fresh blank, until it is taken out or another disc goes in.
  bool placed = false;
  int writerPid = 0;  ///< the program writing to this drive, 0 when none
  std::vector<Session> sessions;
  std::vector<Fault> faults;

  /// Reads the state file; a missing file gives an empty drive with its tray closed. Throws
  /// Failure naming the file when it is unreadable or malformed.
  static DriveState load(const std::string& path);
  /// Replaces the state file atomically.
  void save(const std::string& path) const;

  bool hasMedium() const { return !kind.empty(); }
  bool isBlank() const { return sessions.empty(); }
  /// The disc takes no further session (its last session is closed).
  bool isClosed() const;
  /// The last session stopped before its end.
  bool isIncomplete() const;
  bool hasAudio() const;
  /// Why no reader can use the disc (its last write failed before the end), or "" when it is
  /// usable.
  std::string unusable() const;

  /// Puts a fresh blank medium of `kind` in and closes the tray.
  void insertBlank(const std::string& kind);
  void removeMedium();

  /// Where the next session starts: 0 on a blank disc; after the lead-out and lead-in of the
  /// last session on a CD; the next 32 KiB boundary on a DVD.
  int64_t nextWritable() const;
  /// The number the next track gets.
  int nextTrackNumber() const;

  /// True while another living process writes to this drive.
  bool busy() const;

  /// Uses up one firing of the fault `name`: its copy, or nothing when none is set.
  std::optional<Fault> fire(const std::string& name);
  const Fault* fault(const std::string& name) const;
};

const char* statusName(Session::Status status);
/// Sets `status` to the one `name` spells (as statusName gives it); false when none does.
bool statusNamed(const std::string& name, Session::Status& status);

}  // namespace vdrive
