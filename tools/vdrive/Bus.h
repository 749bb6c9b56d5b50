// The virtual bus: the state directory, its drives and what every role does to a drive.
#pragma once

#include <optional>
#include <string>

#include "DriveState.h"
#include "DriveTable.h"
#include "ScsiTrace.h"
#include "Settings.h"
#include "StateDir.h"

namespace vdrive {

/// Everything a program of the virtual drive needs to find and change a drive. Reading and
/// changing a drive's state happens under a `StateLock` held by the caller.
class Bus {
 public:
  /// Finds the state directory (StateDir::locate) and reads the drives file.
  Bus();
  explicit Bus(const std::string& stateDir);

  const StateDir& dir() const { return dir_; }
  const DriveTable& table() const { return table_; }
  const DriveInfo& info(int drive) const { return table_.at(drive); }

  /// The drive `name` means (see DriveTable::find); throws Failure (status 2) when none.
  int resolve(const std::string& name) const;

  std::string driveDir(int drive) const { return dir_.driveDir(info(drive).address); }
  std::string imagePath(int drive) const { return driveDir(drive) + "/disc.img"; }
  std::string trackPath(int drive, int track) const;

  DriveState load(int drive) const { return DriveState::load(driveDir(drive) + "/state"); }
  void save(int drive, const DriveState& state) const { state.save(driveDir(drive) + "/state"); }
  Settings settings() const { return Settings::load(dir_); }

  /// Behaves as the operator beside the drive when autoload is on: an open tray closes, an
  /// empty writer gets back the disc a person put in that an eject sent to the output tray,
  /// else a fresh blank medium of the default kind. Returns whether it changed.
  bool autoload(int drive, DriveState& state, const Settings& settings) const;
  /// Asks the drive TEST UNIT READY as a program about to use it does: autoloads, then
  /// answers from the tray, the medium and the becoming-ready and no-disc faults, using up the
  /// faults that fire (with `wait`, the drive is waited for while it becomes ready). Stores the
  /// state and puts it into `state`. Returns the sense of a failure, nothing when ready.
  std::optional<Sense> testUnitReady(int drive, DriveState& state, bool wait) const;

  /// Opens the tray; a written disc of a writer goes to the output tray. Throws while busy.
  /// A data disc is remembered there, so that a load straight after brings it back.
  void eject(int drive, DriveState& state) const;
  /// The "-load" of a tray that an eject just opened: the data disc it sent to the output
  /// tray comes back into the drive (as on a real drive, where it never left the tray, for
  /// instance when the written disc is read back to verify it). With `placedOnly`, only a disc
  /// a person put in comes back. Returns whether it did.
  bool reload(int drive, DriveState& state, bool placedOnly = false) const;
  /// Takes the medium out: a written one goes to the output tray. The tray is left open.
  void take(int drive, DriveState& state) const;
  /// Throws Failure when another program writes to the drive.
  void checkNotBusy(int drive, const DriveState& state) const;
  /// Records `session` as incomplete and this process as the drive's writer, before the first
  /// byte lands, so that a writer that dies leaves a state that says so. `expected` is the
  /// state the write was planned on; a medium changed since then fails. With `replace` the
  /// session takes the place of every earlier one (a DVD+RW started afresh).
  void beginWrite(int drive, const DriveState& expected, const Session& session,
                  bool replace = false) const;
  /// Records the session that `beginWrite` started as `session` with `status` and frees the
  /// drive.
  void endWrite(int drive, const Session& session, Session::Status status) const;
  /// Forgets the session that `beginWrite` started (nothing usable was written) and frees
  /// the drive.
  void dropWrite(int drive, const Session& session) const;

  /// Removes the drive's image and audio track files (the medium's bytes).
  void wipe(int drive) const;

 private:
  /// Drops the record of the last ejected disc.
  void forgetEjected(int drive) const;

  StateDir dir_;
  DriveTable table_;
};

}  // namespace vdrive
