// The server's catalogue of written discs as kiln reads it: the lines of listDiscs,
// findFiles, findDisc and getDiscManifest, and the texts kiln makes of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/WireName.h"

/// One disc (one copy, one session) as a "HINT disc ..." line tells it. Text fields are
/// decoded; a field the server left empty ("%") is empty here.
struct DiscEntry {
  int64_t id = 0;
  /// When it was written, "YYYY-MM-DDTHH:MM:SSZ".
  std::string date;
  /// "data", "audio" or "image".
  std::string kind;
  std::string medium;
  int session = 1;
  std::string volume;
  /// The volume's creation time in the form of the primary volume descriptor: 16 digits and
  /// the zone offset in 15-minute units with its sign ("2027010414053000+4"); empty for none.
  std::string created;
  int64_t files = 0;
  uint64_t bytes = 0;
  /// "ok" or "failed".
  std::string result;
  /// "verified", "unverified" or "verify-failed".
  std::string verified;
  std::string server;
  std::string writer;
  std::string user;
};

/// What a disc's manifest says of one file, track or image.
struct ManifestItem {
  enum class Kind { File, Track, Image };
  Kind kind = Kind::File;
  /// A file's path on the disc ("raw/run-17.csv"); empty for a track or an image.
  std::string path;
  /// A track's number.
  int track = 0;
  uint64_t size = 0;
  int64_t mtime = 0;
  /// 64 lower-case hex digits.
  std::string sha256;
};

/// The entry of a "HINT disc ..." line; nothing for another line or a malformed one.
std::optional<DiscEntry> parseDiscLine(const std::string& line);

/// The item of a "HINT file ...", "HINT track ..." or "HINT image ..." line; nothing for
/// another line or a malformed one.
std::optional<ManifestItem> parseManifestLine(const std::string& line);

/// A disc's write date as kiln shows it: "YYYY-MM-DD" of its DATE.
std::string discDay(const DiscEntry& disc);

/// A creation time of the descriptor form as a person reads it, in the zone it was written
/// in: "2027-01-04 14:05"; the text itself when it is not of that form.
std::string createdText(const std::string& created);

/// The descriptor's 17 bytes of a creation time (16 digits and a signed byte of 15-minute
/// units) in the catalogue's form ("2027010414053000-8"); empty when the digits are not there.
std::string createdField(const char* descriptorTime);

/// `kiln discs`: the table of `discs` (date, volume, medium, files, size, verified), with a
/// column of the server when `withServer`.
std::string discsTable(const std::vector<DiscEntry>& discs, bool withServer);

/// One line of `kiln find`: "disc 2026-03-14 'LAB-0314' (CD-R, session 1): raw/run-17.csv",
/// after "SERVER: " when `server` is not empty. Names are made visible.
std::string foundLine(const DiscEntry& disc, const std::string& path, const std::string& server);

/// The name that a line of several servers gives to `disc`: its SERVER field, else `address`.
std::string serverOf(const DiscEntry& disc, const std::string& address);
