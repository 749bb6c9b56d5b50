// A path with the few file-system operations the server needs on it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/String.h"

/// A path value. Trailing "/" characters are dropped on construction, but the path never
/// becomes shorter than one character, so "/" stays "/". A plain value, one owner at a time.
class File {
 public:
  /// Normalises `path` as above.
  explicit File(const String& path);

  /// The normalised path.
  const String& getPath() const { return path_; }
  /// The part after the last "/"; the whole path when it has none.
  String getName() const;
  /// The part before the last "/"; "/" when the last "/" is the first character or there
  /// is none.
  String getParent() const;
  /// The path can be examined (stat succeeds; links are followed).
  bool exists() const;
  /// It exists and is a directory.
  bool isDirectory() const;
  /// When the path holds no "/" and PATH is set, the first entry of PATH under which the
  /// name exists replaces the path (an empty entry stands for the bare name, as the shell
  /// has it). Otherwise the path stays. Returns the path.
  const String& findInPath();
  /// The canonical form of the path with every link resolved, when it leads to something.
  std::optional<std::string> realPath() const;
  /// Whether the canonical `path` is the canonical `root` or lies below it.
  static bool isWithin(const std::string& path, const std::string& root);
  /// Creates every missing directory along the path, from the root down, with mode 0700.
  /// True when the whole path is a directory afterwards; false as soon as a creation fails.
  bool mkdirs() const;
  /// Removes the path and, for a directory, everything below it. Symbolic links are
  /// removed themselves and never followed, so a link cannot lead the removal out of the
  /// tree. Errors are ignored. `beforeEachEntry`, when given, runs before every entry is
  /// removed (the store pauses there while a writer needs the disk).
  void removeTree(const std::function<void()>& beforeEachEntry = {}) const;
  /// `removeTree` for the entry `name` of the open directory `dirFd`.
  static void removeEntry(int dirFd, const char* name);

 private:
  String path_;
};
