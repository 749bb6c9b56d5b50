// What the fuzz targets share: a private working directory made before the global objects
// are built (the configuration takes its file's path from "KilnhostConfig" then), files
// written from the fuzzer's bytes, and a configuration read from that directory.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace fuzz {

/// The working directory of this process (made at load time, removed at exit).
/// Holds "config", the spool, log, home and export directories.
const std::string& workDir();

/// Writes `size` bytes at `data` to `path`, replacing the file; false when that fails.
inline bool writeBytes(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == size;
}

/// Writes the configuration file of `workDir` with `lines` after the base settings and has
/// the global configuration read it.
void configure(const std::string& lines = "");

}  // namespace fuzz
