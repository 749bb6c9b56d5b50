// What every cdrecord run of a job shares: the gracetime rule, the loop that reads a child
// program to its end and what a line of a write becomes for the client and the writer's
// status record.
#pragma once

#include <functional>
#include <optional>

#include "core/Exception.h"
#include "core/String.h"

class Cdrecord;
class Config;
class DriveStatus;
class Job;
class Process;

/// The common parts of the cdrecord runs of burning, copying and blanking; stateless.
class CdrecordRun {
 public:
  /// What a job does with each line of its program.
  using LineHandler = std::function<void(const char* line)>;
  /// What a job does when its program stays silent for the read's wait.
  using SilenceHandler = std::function<void()>;

  /// How a cdrecord run ended: its result code and, after a failure, the text that best
  /// explains it (`Cdrecord::errorText`).
  struct Ended {
    int result = -1;
    std::optional<String> error;
  };

  /// The program read beside a writing cdrecord: the maker of the image that cdrecord writes
  /// on the fly, whose messages come on its error output.
  struct Beside {
    /// nullptr: cdrecord runs alone.
    Process* program = nullptr;
    /// What the job does with each of its lines.
    LineHandler onLine;
    /// Set when its output ended while cdrecord still ran.
    bool endedFirst = false;
  };

  /// "gracetime=<n>" goes to cdrecord only when the configuration file (or the tool check)
  /// set it: the value then, else nothing.
  static std::optional<int> gracetime(const Config& config);

  /// Reads the started `program` to the end of its output and returns its result code.
  /// Each line goes to `onLine`. A read waits at most `lineSeconds` for a line (0: without
  /// limit); when that passes without one, `onSilence` is called and reading goes on (it may
  /// end the run by throwing; without it the timeout is thrown). What the program's parser
  /// or `onLine` throws ends the run.
  static int readToEnd(Process& program, int lineSeconds, const LineHandler& onLine,
                       const SilenceHandler& onSilence = {});
  /// `readToEnd` for cdrecord, with the text that explains a failure.
  static Ended readToEnd(Cdrecord& cdrecord, int lineSeconds, const LineHandler& onLine,
                         const SilenceHandler& onSilence = {});
  /// Reads a writing `cdrecord` to its end with the program `beside` it, each line to its
  /// handler, watching both at once: a line one of them leaves unfinished while it waits
  /// (cdrecord waits for its input) must not leave the other's messages unread. What is
  /// left of the other's output after cdrecord's end is read then.
  static Ended readToEnd(Cdrecord& cdrecord, const LineHandler& onLine, Beside& beside);
  /// The failure of a run that ended with a result other than 0: its error text, else
  /// "unknown cdrecord error".
  static Exception failureOf(const Ended& ended);

  /// One line of a writing cdrecord: sent as a CDRECORD line, then a capacity line as HINT
  /// "capacity ...", a progress line as HINT "Track 01: <written> of <total>" with the percent
  /// and fifo in `status`, and "Fixating..." as HINT "fixating" with the writer fixating.
  static void reportWriteLine(Job& job, Cdrecord& cdrecord, const char* line, DriveStatus& status);
};
