// What is known of the disc in a connection's writer.
#pragma once

#include <cstdint>

/// The medium record of one connection, filled by cdrecord's messages (`Cdrecord`), the
/// medium queries, the image step and DVD writing. Owned by the connection's interpreter
/// and used by its thread only; it outlives each cdrecord run, so a later run sees what an
/// earlier one of the same connection found.
struct MediumInfo {
  /// The "Blocks total: ... current: ... remaining: ..." line; 2295104 for a DVD+RW.
  int32_t blocksTotal = 0;
  int32_t blocksCurrent = 0;
  int32_t blocksRemaining = 0;
  /// The "Current Secsize" line.
  int32_t secSize = 2048;
  /// Size of the ISO image in sectors (the image step).
  int32_t imageSize = 0;
  /// 1 when the table of contents showed no track; set before each use (no start value).
  int32_t isBlank = 0;
  /// 1 for a single-session write, 0 for multi-session (the write-mode line).
  int32_t singleSession = 0;
  /// The "Is erasable" / "Is not erasable" ATIP lines: 1 or 0, -1 before either came (a
  /// DVD has no ATIP).
  int32_t erasable = -1;
  /// Size of the image in kilobytes (the image step and DVD writing).
  int32_t imageSizeInKBytes = 0;
  /// Set when a copy's source begins with a data track; only such copies are verified.
  int32_t copyFlag = 0;
  /// The multi-session query: start of the last session and the next writable block.
  int32_t lastSessionStart = -1;
  int32_t nextWritableAddress = -1;
  /// The ATIP's "Manuf. index"; -1 means an unidentified disc, -2 that none was read.
  int32_t manufIndex = -2;
  /// The tracks the last table of contents read showed (`MediumQueries::readTOC`).
  int32_t tracksOnDisc = 0;
  /// The speed of the "Starting to write" line, never below 1.
  int32_t writeSpeed = 1;

  /// Every field back to its start value except `isBlank`, which keeps its value (done when
  /// a disc is detected in a freshly reserved writer).
  void resetAllButBlank();
};
