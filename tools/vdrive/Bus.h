// The virtual bus: the state directory, its drives and what every role does to a drive.
#pragma once

#include <string>

#include "DriveState.h"
#include "DriveTable.h"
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

  /// The drive `name` means (see DriveTable::find); throws Failure when there is none.
  int resolve(const std::string& name) const;

  std::string driveDir(int drive) const { return dir_.driveDir(info(drive).address); }
  std::string imagePath(int drive) const { return driveDir(drive) + "/disc.img"; }
  std::string trackPath(int drive, int track) const;

  DriveState load(int drive) const { return DriveState::load(driveDir(drive) + "/state"); }
  void save(int drive, const DriveState& state) const { state.save(driveDir(drive) + "/state"); }
  Settings settings() const { return Settings::load(dir_); }

  /// Behaves as the operator beside the drive when autoload is on: an open tray closes, an
  /// empty writer gets a fresh blank medium of the default kind. Returns whether it changed.
  bool autoload(int drive, DriveState& state, const Settings& settings) const;
  /// Opens the tray; a written disc of a writer goes to the output tray. Throws while busy.
  void eject(int drive, DriveState& state) const;
  /// Takes the medium out: a written one goes to the output tray. The tray is left open.
  void take(int drive, DriveState& state) const;
  /// Throws Failure when another program writes to the drive.
  void checkNotBusy(int drive, const DriveState& state) const;
  /// Removes the drive's image and audio track files (the medium's bytes).
  void wipe(int drive) const;

 private:
  StateDir dir_;
  DriveTable table_;
};

}  // namespace vdrive
