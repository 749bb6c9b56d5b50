// The owner of an open stdio stream.
#pragma once

#include <cstdio>
#include <memory>

/// Closes a stream; a null stream is left alone.
struct FileCloser {
  void operator()(FILE* file) const {
    if (file != nullptr) std::fclose(file);
  }
};

/// An open FILE* closed when the owner goes out of scope, with the result of that close
/// ignored: for streams that are read. A stream that was written is closed with
/// `closeChecked`, whose result says whether the data reached the file.
using FileHandle = std::unique_ptr<FILE, FileCloser>;

/// Closes `file` now (nothing for a null one): 0, or EOF with errno set when a buffered
/// write or the close failed.
inline int closeChecked(FileHandle& file) {
  FILE* f = file.release();
  return f == nullptr ? 0 : std::fclose(f);
}
