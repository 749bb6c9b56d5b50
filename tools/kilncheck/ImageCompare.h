// Comparing an image (an ISO image file, or the disc in a reader) byte for byte with a disc.
#pragma once

#include <string>

#include "Disc.h"
#include "Report.h"

/// Compares every byte of the source with the disc's last session. The source's length is the
/// file's size, or for a disc in a reader the size its ISO 9660 volume declares (what a copy
/// of it writes). Reads in large pieces with two fixed buffers, so memory does not grow with
/// the size of the image.
class ImageCompare {
 public:
  ImageCompare(Disc& source, Disc& disc, Report& report)
      : source_(source), disc_(disc), report_(report) {}

  /// Runs the comparison; differences go to the report. False when the source could not be
  /// read (the reason in `error`).
  bool run(std::string& error);

 private:
  Disc& source_;
  Disc& disc_;
  Report& report_;
};
