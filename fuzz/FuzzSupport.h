// What the fuzz targets share: a private working directory, files written from the fuzzer's
// bytes, and a configuration on the file in that directory.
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

class Config;
class Log;

namespace fuzz {

/// The working directory of this process (made on first use, removed at exit).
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

/// The log of the targets' objects, never opened.
Log& log();

/// The configuration on "config" in `workDir`, built on first use.
Config& config();

/// Writes the configuration file of `workDir` with `lines` after the base settings and has
/// `config()` read it.
void configure(const std::string& lines = "");

}  // namespace fuzz
