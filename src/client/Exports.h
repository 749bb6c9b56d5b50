// The files a server exports (its export directory), as its list command shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// One entry of a listed directory of the export directory.
struct ExportEntry {
  std::string name;
  bool directory = false;
  uint64_t size = 0;
  /// For an audio file the server knows: "MP3", "OGG" or "WAV", with its playing time.
  std::string audioKind;
  int64_t seconds = 0;
};

/// The entry of a "HINT d|f SIZE NAME [KIND SECONDS]" line of the list command (the
/// "HINT " already taken off); nothing for a line of another form. The name is decoded:
/// %XX and %uXXXX (a surrogate pair joined) as the characters they stand for, in UTF-8.
std::optional<ExportEntry> parseExportLine(const std::string& line);

/// The directory `path` of the export directory as the list command names it: "/" for the
/// export directory itself.
std::string listedDirectory(const std::string& path);

/// The last name of `path`, trailing slashes dropped: what an exported file is called on
/// the disc.
std::string exportedName(const std::string& path);

/// The directory above `path` of the export directory ("/" at the top).
std::string exportParent(const std::string& path);

/// `entries` as the lines kiln exports prints: a heading, one aligned row for each entry
/// (directories with a "/" after the name, sizes in MB, playing times of audio files),
/// sorted by name.
std::string exportsText(const std::string& heading, std::vector<ExportEntry> entries);
