// The unknown command lines kept for the administrator in logDir/lineStr.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <string>

#include "core/Mutex.h"

class Log;

/// The files saved in one lineStr directory by the interpreters of a context, oldest first,
/// bounded so that a client sending unknown lines without end does not fill the log
/// directory. Files found there at the first save (from an earlier run) come first, by
/// modification time.
class SavedLines {
 public:
  /// Saves the `size` bytes of `line` as the new file "pid<thread>.<n>" in `dir` (made when
  /// missing), private, as the lines may hold anything a client sent, and removes the
  /// oldest files beyond `kept`. A file that cannot be written is logged at level 3.
  void save(const std::string& dir, const char* line, size_t size, int kept, Log& log)
      EXCLUDES(mutex_);

 private:
  /// Takes the files already in `directory` as the saved ones.
  void scan(const std::string& directory) REQUIRES(mutex_);

  /// The number of the next file, over all threads.
  std::atomic<int> saved_{0};
  Mutex mutex_;
  std::string dir_ GUARDED_BY(mutex_);
  std::deque<std::string> files_ GUARDED_BY(mutex_);
};
