// The output tray: written discs taken out of the drives, as files a person can open.
#pragma once

#include <string>

#include "StateDir.h"

namespace vdrive {

class Bus;
class DriveState;

/// `out/` of the state directory. A data disc becomes `disc-NNNN.iso`, a disc with audio
/// tracks the directory `disc-NNNN/` (track-NN.wav, and data.iso for its data sessions);
/// beside each lies the manifest `disc-NNNN.txt`.
class OutputTray {
 public:
  explicit OutputTray(const StateDir& dir) : dir_(dir) {}

  /// Moves the medium's bytes out of the drive into the next free place of the tray and writes
  /// its manifest. A multi-session data disc gets the volume descriptors of its last session
  /// at the start, so listing or mounting it shows every session's files. Returns the path.
  std::string store(const Bus& bus, int drive, const DriveState& state) const;

  /// The number the next disc gets (one above the highest there).
  int nextNumber() const;

 private:
  const StateDir& dir_;
};

}  // namespace vdrive
