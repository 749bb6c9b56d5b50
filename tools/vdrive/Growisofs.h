// growisofs-dummy: the growisofs of the virtual drive, for DVD+RW (and DVD+R) media.
#pragma once

#include <string>
#include <vector>

#include "Bus.h"
#include "DiscImage.h"
#include "DriveBuffer.h"

namespace vdrive {

/// `-Z|-M DEVICE [mkisofs arguments]` runs the real mkisofs (with -C and -M for a further
/// session) and writes its output onto the DVD; `-Z DEVICE=IMAGE` writes an image file, and
/// `-Z DEVICE=/dev/zero` blanks the disc. `-dry-run` prints what would run and changes nothing.
class Growisofs {
 public:
  explicit Growisofs(std::vector<std::string> args) : args_(std::move(args)) {}
  /// Returns the exit status; throws Failure (":-( ..." texts) on failure.
  int run();

 private:
  int writeTree(int drive, const DriveState& state);
  int writeImage(int drive, const DriveState& state);
  /// Uses up the sense and crash faults of the drive.
  void takeFaults(int drive);
  /// Fails with the sense fault's values, as at block `lba`.
  [[noreturn]] void senseFailure(int64_t lba) const;
  void maybeCrash(int64_t bytes) const;
  /// The drive's buffers for a write of `state`'s medium at the asked speed.
  DriveBuffer driveBuffer() const;
  /// Fails as growisofs does when the drive ran dry without BURN-Free after `arrived` bytes
  /// of `track` came in: the disc keeps what the drive wrote, the session is incomplete.
  [[noreturn]] void underrunFailure(int drive, DiscImage& image, Session& session, Track& track,
                                    const DriveBuffer& buffer, int64_t arrived) const;

  std::vector<std::string> args_;
  Bus bus_;
  bool merge_ = false;  ///< -M: add a session
  std::string device_;  ///< the device as given
  std::string image_;   ///< DEVICE=IMAGE: the image
  bool dryRun_ = false;
  int speed_ = 4;
  std::vector<std::string> mkisofsArgs_;
  std::optional<Fault> sense_, crash_;
};

}  // namespace vdrive
