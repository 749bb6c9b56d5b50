// The pipe between mkisofs and cdrecord on the fly, with a thread that passes the image on and
// keeps its primary volume descriptor for the catalogue on the way.
#pragma once

#include <string>
#include <thread>

#include "jobs/DiscHashes.h"

/// Made on mkisofs's output; cdrecord reads `output()` instead. The thread copies every byte
/// from one to the other and keeps the creation time of sector 16. When cdrecord stops
/// reading, the thread closes mkisofs's side as cdrecord would have (mkisofs then ends on
/// SIGPIPE, as without the relay). The destructor stops the thread wherever it is.
class ImageRelay {
 public:
  /// `source` is mkisofs's output, which the relay owns from now on. Throws when no pipe
  /// or thread can be made (`source` is closed then).
  explicit ImageRelay(int source);
  ~ImageRelay();
  ImageRelay(const ImageRelay&) = delete;
  ImageRelay& operator=(const ImageRelay&) = delete;

  /// The read end for cdrecord; the caller owns it (once).
  int takeOutput();
  /// Waits for the end of the image and returns the label of its primary volume
  /// descriptor, empty when none passed.
  discHashes::VolumeLabel finish();

 private:
  void run();
  /// Copies until the image ends, cdrecord stops reading or the relay is stopped.
  void pump();
  void closeAll();

  int source_;
  int output_ = -1;
  int sink_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  discHashes::VolumeLabel label_;
};
