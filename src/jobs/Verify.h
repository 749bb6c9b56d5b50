// Verifying a written disc with the verify program.
#pragma once

class Job;

/// Compares the disc in the connection's writer with what was written, by running the
/// configured verify program (`verifyPath`, Kilncheck) and passing its lines on.
class Verify {
 public:
  /// What the disc is compared with.
  enum class Source {
    kSession,  // the open session's first track: its directory tree or its ISO image
    kMaster,   // the master CD in the connection's reader (a copy)
  };

  /// Nothing to do for a simulated write (laser off, or `laser` off in the configuration)
  /// nor for a session of audio tracks. Otherwise: writer state verifying, HINT "verifying",
  /// eject and load the writer so the drive reads the new disc afresh, run the verify program
  /// ("maxSpeed=<n>" when the configuration file sets `maxVerifySpeed`, the source, the
  /// writer's device file) without a time-out, and send each line as a "Kilncheck" line and
  /// each progress line as HINT "percentDone <n>" of the data written (the medium record).
  /// Throws "<n> verify errors" when a session made from files showed differences, else the
  /// program's last line when it ended with a non-zero status.
  static void run(Job& job, Source source);
};
