// Where the virtual drives keep their state, and the one lock that serialises every program
// touching it.
#pragma once

#include <string>

namespace vdrive {

/// The state directory: `drives`, `settings`, one directory per drive and the output tray
/// `out/`. Every file in it is replaced atomically (`writeAtomically`) and changed only under
/// a `StateLock`.
class StateDir {
 public:
  /// $KilnhostVdrive when set, else vdrive/ beside the file $KilnhostConfig names, else
  /// /var/lib/Kilnhost/vdrive.
  static std::string locate();

  /// Makes the directory and its output tray when missing; throws Failure when it cannot.
  explicit StateDir(std::string path);

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string outDir() const { return path_ + "/out"; }
  /// The directory of the drive at `address` ("drive-0,0,0"), made when missing.
  std::string driveDir(const std::string& address) const;

 private:
  std::string path_;
};

/// Holds the exclusive lock on the state directory's lock file for its lifetime. Nested
/// holders in one process share the outer one's lock.
class StateLock {
 public:
  explicit StateLock(const StateDir& dir);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
};

/// Replaces `path` with `text`: a temporary file beside it, then rename. Throws Failure.
void writeAtomically(const std::string& path, const std::string& text);

/// Reads the whole file into `text`; false when it does not exist. Throws Failure naming the
/// file when it exists but cannot be read.
bool readText(const std::string& path, std::string& text);

/// Makes the directory `path` (one level) when missing; throws Failure when it cannot.
void makeDir(const std::string& path);

}  // namespace vdrive
