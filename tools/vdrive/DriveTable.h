// The virtual drives on the bus: the `drives` file of the state directory.
#pragma once

#include <string>
#include <vector>

#include "StateDir.h"

namespace vdrive {

/// One device as the bus scan and the inquiry show it.
struct DriveInfo {
  std::string address;  ///< "bus,target,lun"
  int bus = 0, target = 0, lun = 0;
  bool writer = false;  ///< a writer, or a reader that only reads
  std::string vendor, product, revision;
  std::vector<std::string> media;  ///< kinds it takes

  bool takes(const std::string& kind) const;
};

/// The drives in bus order. The file has one line per device:
///   ADDRESS writer|reader 'VENDOR' 'PRODUCT' 'REVISION' KIND,KIND,...
/// and '#' comments. Without a file there is one DVD writer at 0,0,0 and one reader at 0,1,0.
class DriveTable {
 public:
  /// Reads the `drives` file (or takes the default). Throws Failure naming the file when it is
  /// unreadable or malformed.
  static DriveTable load(const StateDir& dir);
  /// The built-in table used when the file is missing.
  static DriveTable standard();

  const std::vector<DriveInfo>& drives() const { return drives_; }
  const DriveInfo& at(int index) const { return drives_[index]; }
  int size() const { return static_cast<int>(drives_.size()); }

  /// The index of the drive that `name` means: an address "b,t,l" (also "dev=b,t,l"), a device
  /// file "/dev/scdN" or "/dev/srN" (the Nth device of the bus scan) or a drive number N.
  /// -1 when it names none.
  int find(const std::string& name) const;
  /// True when `name` has the form of a device file or an address, whether or not such a
  /// drive exists.
  static bool looksLikeDevice(const std::string& name);
  /// The first writer, or -1.
  int firstWriter() const;

  /// The raw device file the daemon uses for the drive at `index`: "/dev/scdN".
  static std::string deviceFile(int index) { return "/dev/scd" + std::to_string(index); }

 private:
  std::vector<DriveInfo> drives_;
};

}  // namespace vdrive
