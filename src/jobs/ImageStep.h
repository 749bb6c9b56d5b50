// The mkisofs step of a data session: the mkisofs job made from the connection's session and
// writer, and the run that measures the image (and finds what mkisofs would refuse).
#pragma once

#include <ctime>

#include "core/String.h"
#include "jobs/IsoImage.h"

class Config;
class DriveStatus;
class Job;

/// What burning a CD and writing a DVD share of mkisofs; stateless.
class ImageStep {
 public:
  /// The mkisofs job of the connection's open session for the connection's writer (the
  /// image step, the write on the fly and DVD writing all start mkisofs from it).
  static MkisofsJob mkisofsJob(Job& job, time_t commandStart);
  /// The image step (`IsoImage::run_mkisofs`) of the connection's open session, reporting to
  /// the connection and to `status`: on the fly (and for a DVD) the size measurement, a
  /// whole mkisofs run into nothing, which also finds out what mkisofs would refuse or leave
  /// out before anything is written. `forBlankDisc` makes that run, as for the first
  /// session of the blank disc a blank is about to make, whatever the configuration says
  /// about the image file: the disc is not asked.
  static ImageSize run(Job& job, time_t commandStart, DriveStatus& status,
                       bool forBlankDisc = false);
  /// The image file of writer `writer`: its configured entry, else "<spoolDir>/cdimage<n>.iso".
  static String imageFileOf(const Config& config, int writer);
};
