// What a running job tells its client: the HINT texts the writing jobs send and kiln reads,
// the lines of a pause for a disc being written, and cdrecord's track progress line, which
// the daemon interprets and forwards as it came.
// The daemon formats each of these HINTs with the names and functions here, kiln reads them with
// the parsers beside them, so sender and reader share one spelling of each text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hints {

// Texts without figures, sent as they stand.

/// The connection holds a writer and waits for a disc (kiln also reads a longer text that
/// begins with it).
inline constexpr std::string_view kWriterReserved = "writer reserved";
/// A disc the writer can use is in the tray.
inline constexpr std::string_view kDiscDetected = "CD detected";
/// The file system image of a data session is being made, then complete.
inline constexpr std::string_view kMakingImage = "making image";
inline constexpr std::string_view kImageReady = "image ready";
/// A writing program starts: cdrecord (a write or a blank), growisofs, dvd+rw-format.
inline constexpr std::string_view kCdrecordStarted = "cdrecord started";
inline constexpr std::string_view kGrowisofsStarted = "growisofs started";
inline constexpr std::string_view kDvdFormatStarted = "dvd-format started";
/// The table of contents is blanked before the write.
inline constexpr std::string_view kBlankingTOC = "blanking TOC";
/// cdrecord fixates the disc.
inline constexpr std::string_view kFixating = "fixating";
/// The write closed the disc: no further session fits.
inline constexpr std::string_view kDiscClosed = "CD was closed";
/// The disc is read back and compared with its source.
inline constexpr std::string_view kVerifying = "verifying";

/// An upload or deletion of the client waits while a disc is written: the INFO line that
/// tells it as it begins (a person reads it as it stands), and, from protocol 5 on, the HINT
/// repeated every second while it lasts and the HINT that it is over.
inline constexpr std::string_view kWritingPause = "paused: the server is writing a disc";
inline constexpr std::string_view kWritingPaused = "paused";
inline constexpr std::string_view kWritingResumed = "resumed";

// Texts with figures.

/// "rank N": N connections are ahead of this one in a queue.
std::string rank(int ahead);
/// "capacity T C R": the disc's total, current and remaining kilobytes.
std::string capacity(int totalKB, int currentKB, int remainingKB);
/// "Track 01: X of Y": megabytes written of all tracks (always "Track 01").
std::string track(int writtenMB, int totalMB);
/// "percentDone P" with six decimals ("percentDone 42.500000").
std::string percentDone(double percent);
/// "percentDone P" with a whole number ("percentDone 42").
std::string wholePercentDone(int percent);
/// "KByte N": kilobytes of the image mkisofs has written.
std::string kbytesWritten(long kbytes);
/// "msinfo S N": the start of the disc's last session and its next writable address, in
/// kilobytes.
std::string msinfo(int lastSessionKB, int nextWritableKB);

// Readers of the texts with figures: the figures, or none when `text` is another text.

std::optional<long long> parseRank(const std::string& text);
struct Capacity {
  long long totalKB = 0;
  long long currentKB = 0;
  long long remainingKB = 0;
};
std::optional<Capacity> parseCapacity(const std::string& text);
struct Track {
  long long writtenMB = 0;
  long long totalMB = 0;
};
/// Reads any track number, not only "01".
std::optional<Track> parseTrack(const std::string& text);
struct Msinfo {
  long long lastSessionKB = 0;
  long long nextWritableKB = 0;
};
std::optional<Msinfo> parseMsinfo(const std::string& text);
/// Reads both forms of "percentDone".
std::optional<double> parsePercentDone(const std::string& text);
/// Whether `text` says the writer is reserved.
bool isWriterReserved(std::string_view text);
/// Whether `text` says a writing program started.
bool isWriteStarted(std::string_view text);

}  // namespace hints

/// A track progress line of cdrecord, "Track 01:    9 of  586 MB written (fifo  97%) [buf
/// 99%]   8.1x.": the track's number, its megabytes written and in all, and the fifo fill in
/// percent when the line shows one. The daemon's cdrecord parser and kiln (which gets the
/// line forwarded as CDRECORD) both read it here.
struct CdrecordTrackLine {
  int track = 0;
  int writtenMB = 0;
  int trackMB = 0;
  std::optional<int> fifo;
};
/// The line's figures when it begins with the track's three numbers, else none.
std::optional<CdrecordTrackLine> parseCdrecordTrackLine(const char* line);
