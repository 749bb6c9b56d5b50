// What kiln tells a person when the server or the network says no: one sentence with the
// reason and what to do, made of what the protocol already gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// What the server's configuration page shows that kiln checks a job against.
struct ServerFacts {
  /// `maxMBytesPerSession`: the most a session may hold, in megabytes.
  std::optional<int64_t> sessionLimitMB;
  /// `useUTF8`: whether names are written as UTF-8 (unknown when the page does not say).
  std::optional<bool> utf8;
};

/// Reads the "key = value<br>" lines of the configuration page.
ServerFacts parseConfigPage(const std::string& html);

/// What the lines of a running job said that explains its end.
struct JobNotes {
  /// The last line of a tool (CDRECORD, MKISOFS) that reads as an error, without its kind.
  std::string toolError;
  /// The room left on the disc after this session's overhead, from "capacity T C R" (kB).
  std::optional<int64_t> freeKB;
  /// From "msinfo START NEXT": whether the disc held a session before this one.
  std::optional<bool> earlierSessions;
  /// From "the disc is not in the catalogue: REASON": why the server could not remember
  /// the disc.
  std::optional<std::string> notCatalogued;

  /// Takes one informational line of the job, kind word included.
  void take(const std::string& line);
};

/// The facts of a job that its failure is explained with.
struct JobFacts {
  /// "burn", "audio", "copy", "blank".
  std::string command;
  /// The bytes uploaded for the session.
  uint64_t sessionBytes = 0;
  /// "CD", "DVD+RW" or "DVD+R".
  std::string medium = "CD";
  JobNotes notes;
};

/// One sentence for the server's failure text `text` of a writing job.
std::string explainJobFailure(const std::string& text, const JobFacts& facts);

/// Why the option lines `options` ("setCopies 99", "setSpeed 99") ask for more than the
/// server's greeting lines (its "HINT maxCopies N" and "HINT maxSpeed N") allow: "--copies 99:
/// this server writes at most 10 copies"; nothing when they fit. A greeting without
/// maxCopies allows one copy; one without maxSpeed leaves the speed to the server.
std::optional<std::string> overServerMaximum(const std::vector<std::string>& options,
                                             const std::vector<std::string>& greeting);

/// One sentence for a refused upload of `name` ("session to big" with the limit in kiln's MB).
std::string explainUploadFailure(const std::string& name, const std::string& text,
                                 const ServerFacts& facts);

/// The room of an empty medium in bytes ("CD": 80 minutes, "DVD+RW", "DVD+R": 4.7 GB).
uint64_t mediumBytes(const std::string& medium);

/// Why a connection to `host`:`port` cannot be made, found by trying once more:
/// "connection to HOST:PORT refused: is the server running?", an unknown host, or the
/// system's reason.
std::string connectFailure(const std::string& host, int port);

/// Megabytes (1000 x 1000 bytes, the unit of every size kiln and the status page show) of
/// `bytes` with one decimal ("786.4").
std::string megabytes(uint64_t bytes);
