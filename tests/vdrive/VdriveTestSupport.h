// Helpers shared by the virtual drive's tests: output lines, small ISO images and WAV files.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "support/Vdrive.h"

/// The lines of a program's output; progress lines end in a carriage return, as cdrecord's do.
inline std::vector<std::string> linesOf(const std::string& output) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : output) {
    if (c == '\n' || c == '\r') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

/// True when some line of `output` starts with `prefix`.
inline bool hasLine(const std::string& output, const std::string& prefix) {
  for (const std::string& line : linesOf(output)) {
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

inline int64_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

/// An ISO 9660 image of the directory `tree` made by genisoimage, at `image`; returns its size
/// in 2048-byte sectors, or -1.
inline int64_t makeIso(const Vdrive& drive, const std::string& tree, const std::string& image,
                       const std::string& extra = "") {
  ToolRun r = drive.shell("genisoimage -quiet -R " + extra + " -o '" + image + "' '" + tree + "'");
  if (r.status != 0) return -1;
  return fileSize(image) / 2048;
}

/// A CD-quality WAV file of `samples` bytes whose sample bytes follow `seed`.
inline std::string wavFile(size_t samples, unsigned seed) {
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  std::string wav = "RIFF" + le32(static_cast<uint32_t>(36 + samples)) + "WAVEfmt " + le32(16) +
                    std::string("\x01\x00\x02\x00", 4) + le32(44100) + le32(44100 * 4) +
                    std::string("\x04\x00\x10\x00", 4) + "data" +
                    le32(static_cast<uint32_t>(samples));
  for (size_t i = 0; i < samples; ++i)
    wav += static_cast<char>((i * 7 + seed * 31 + i / 251) & 0xFF);
  return wav;
}

/// `length` bytes of `path` from `offset`.
inline std::string bytesOf(const std::string& path, int64_t offset, int64_t length) {
  std::string all = readFile(path);
  if (offset >= static_cast<int64_t>(all.size())) return {};
  return all.substr(offset, length);
}
