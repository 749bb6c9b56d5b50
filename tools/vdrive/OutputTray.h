// The output tray: written discs taken out of the drives, as files a person can open.
#pragma once

#include <string>
#include <vector>

#include "DriveState.h"
#include "StateDir.h"

namespace vdrive {

class Bus;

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

  /// The discs of the tray that are marked unusable: "disc-NNNN.iso unusable: REASON" each.
  std::vector<std::string> unusableDiscs() const;

  /// The medium a manifest describes (its kind, capacity and sessions with their tracks, as
  /// the disc left the drive). Throws Failure naming the file and line when it is malformed.
  static DriveState readManifest(const std::string& path);

 private:
  const StateDir& dir_;
};

}  // namespace vdrive
