// What one informational line of the server says about a running job.
#pragma once

#include <string>

/// One progress fact taken from an informational line ("HINT ...", "CDRECORD ...", the INFO
/// line of a pause).
struct JobEvent {
  enum class Kind {
    None,           ///< nothing the progress display shows
    Rank,           ///< "rank N": queued for a drive; `a` = N
    WriterReserved, ///< the writer is ours and waits for a disc
    DiscDetected,   ///< a usable disc is in the writer
    MakingImage,    ///< the file system image is being made
    ImageReady,     ///< the image is complete
    WriteStarted,   ///< cdrecord, growisofs or dvd+rw-format runs
    Capacity,       ///< "capacity T C R" in kilobytes; `a`, `b`, `c`
    Track,          ///< "Track 01: X of Y" megabytes; `a` = X, `b` = Y
    Fifo,           ///< the fifo fill of a forwarded cdrecord track line; `a` = percent
    Percent,        ///< "percentDone P"; `a` = P
    Fixating,       ///< the disc is being fixated
    DiscClosed,     ///< "CD was closed": no further session fits
    Verifying,      ///< the disc is compared with the session
    BlankingTOC,    ///< the table of contents is blanked before the write
    Paused,         ///< an upload or deletion waits while the server writes a disc
    Resumed,        ///< that wait is over
  };
  Kind kind = Kind::None;
  double a = 0;
  double b = 0;
  double c = 0;
};

/// The event of a whole informational line as the server sent it, kind word included.
/// Lines the display does not use give `Kind::None`.
JobEvent parseJobLine(const std::string& line);
