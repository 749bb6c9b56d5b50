// Erasing a rewritable disc: the blank command's job and the cdrecord run behind it.
#pragma once

#include <ctime>

#include "core/String.h"

class Job;

/// The blank command and blanking with cdrecord, with a progress estimate sent once a
/// second while cdrecord works.
class Blank {
 public:
  /// The blank command: queue for a writer, wait for a disc, read ATIP (a disc it shows not
  /// erasable, a CD-R, fails "disc is not rewritable") and TOC, HINT
  /// "cdrecord started", blank with `blankDisc` and the type chosen from
  /// `commandLine` (the whole line, command word included), read the TOC again, eject with
  /// `ejectOnDone`, reply OK "cdrecord success". Every failure releases the writer before
  /// it passes on.
  static void command(Job& job, const String& commandLine);
  /// The blank type of a command line: "all" when it holds the word all, else "fast", else
  /// "session", else "help" (the line gets a blank at its end before the words are looked
  /// for with a blank on each side).
  static String blankType(const String& commandLine);

  /// Blanks the disc in the connection's writer with `type` ("all", "fast", "session",
  /// "help"): a DVD+RW (the job's medium) with `DVDWriter::blank`, any other disc with
  /// `runCdrecordBlank`. Throws on failure.
  static void blankDisc(Job& job, const String& type);
  /// cdrecord "blank=<type>" on the connection's writer (state blanking), passing its lines
  /// on as CDRECORD lines and sending HINT "percentDone %f" once a second, then 100 at the
  /// end. Throws cdrecord's error text, or "unknown cdrecord error".
  static void runCdrecordBlank(Job& job, const String& type);
  /// The expected length of a blank in seconds: 240 / speed + 9 for a fast blank, else
  /// blocksTotal / 75 / speed + 9 when the capacity is known, else 4800; then times 12 / 10.
  /// A speed of 0 or less counts as 1.
  static int estimateSeconds(const String& type, int speed, int blocksTotal);
  /// Progress after `elapsed` seconds of an `estimate`: the percentage, 99.0 once it
  /// reaches 100.
  static double percentDone(time_t elapsed, int estimate);
};
