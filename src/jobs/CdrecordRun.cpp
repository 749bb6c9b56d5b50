#include "jobs/CdrecordRun.h"

#include <errno.h>
#include <poll.h>

#include <cstring>

#include "config/Config.h"
#include "core/Hints.h"
#include "core/Process.h"
#include "jobs/Burn.h"
#include "jobs/DriveStatus.h"
#include "jobs/Job.h"
#include "media/Cdrecord.h"

namespace {

/// How long a read waits for the end of a line that one program left unfinished before the
/// loop goes back to watching both programs.
constexpr int kUnfinishedLineSeconds = 1;

/// The next line of `process` for the loop that watches cdrecord and mkisofs together, or
/// nullptr at the end of its output. A program may leave a line unfinished while it waits
/// (cdrecord's "Waiting for reader process to fill input buffer ... " waits for mkisofs):
/// blocking for its end would leave the other program's messages unread, and when their pipe
/// is full neither goes on. Then `waiting` is set instead and the loop waits for both again.
const char* nextLine(Process& process, bool& waiting) {
  waiting = false;
  try {
    return process.readLine(kUnfinishedLineSeconds);
  } catch (const Exception& e) {
    if (!e.is(ErrorKind::Timeout)) throw;
    waiting = true;
    return nullptr;
  }
}

/// Waits until `a` or `b` (-1: not watched) can be read; true for each that can.
void waitReadable(int a, int b, bool& aReady, bool& bReady) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  aReady = fds[0].revents != 0;
  bReady = b >= 0 && fds[1].revents != 0;
}

}  // namespace

std::optional<int> CdrecordRun::gracetime(const Config& config) {
  if (config.gracetimeIsDefault()) return std::nullopt;
  return config.gracetime();
}

int CdrecordRun::readToEnd(Process& program, int lineSeconds, const LineHandler& onLine,
                           const SilenceHandler& onSilence) {
  for (;;) {
    const char* line = nullptr;
    try {
      line = program.readLine(lineSeconds);
    } catch (const Exception& e) {
      if (!e.is(ErrorKind::Timeout) || !onSilence) throw;
      onSilence();
      continue;
    }
    if (line == nullptr) break;
    onLine(line);
  }
  return program.getResult();
}

CdrecordRun::Ended CdrecordRun::readToEnd(Cdrecord& cdrecord, int lineSeconds,
                                          const LineHandler& onLine,
                                          const SilenceHandler& onSilence) {
  Ended ended;
  ended.result = readToEnd(static_cast<Process&>(cdrecord), lineSeconds, onLine, onSilence);
  if (ended.result != 0) ended.error = cdrecord.errorText();
  return ended;
}

CdrecordRun::Ended CdrecordRun::readToEnd(Cdrecord& cdrecord, const LineHandler& onLine,
                                          Beside& beside) {
  Process* other = beside.program;
  bool otherOpen = other != nullptr;
  int cdrecordReads = 0;
  int otherReads = 0;
  bool cdrecordEnded = false;
  beside.endedFirst = false;
  while (!cdrecordEnded) {
    bool cdrecordReady = cdrecord.hasLine();
    bool otherReady = otherOpen && other->hasLine();
    if (!cdrecordReady && !otherReady) {
      waitReadable(cdrecord.outputFd(), otherOpen ? other->errorFd() : -1, cdrecordReady,
                   otherReady);
    }
    bool waiting = false;
    if (otherReady) {
      do {
        cdrecord.log().debug("imageOTF", "mkisofs %d", ++otherReads);
        const char* line = nextLine(*other, waiting);
        if (waiting) break;
        if (line == nullptr) {
          otherOpen = false;
          // It ended while cdrecord still ran: a failure then is its own, and cdrecord's
          // complaint about its input only follows from it.
          beside.endedFirst = true;
          break;
        }
        beside.onLine(line);
      } while (other->hasLine());
    }
    if (cdrecordReady) {
      do {
        cdrecord.log().debug("imageOTF", "cdrecord %d", ++cdrecordReads);
        const char* line = nextLine(cdrecord, waiting);
        if (waiting) break;
        if (line == nullptr) {
          cdrecordEnded = true;
          break;
        }
        onLine(line);
      } while (cdrecord.hasLine());
    }
  }
  // cdrecord no longer reads the image: its maker's writes fail now if it still had any.
  while (otherOpen) {
    const char* line = other->readLine(0);
    if (line == nullptr) break;
    beside.onLine(line);
  }
  Ended ended;
  ended.result = cdrecord.getResult();
  if (ended.result != 0) ended.error = cdrecord.errorText();
  return ended;
}

Exception CdrecordRun::failureOf(const Ended& ended) {
  return Exception(ended.error ? *ended.error : String("unknown cdrecord error"));
}

void CdrecordRun::reportWriteLine(Job& job, Cdrecord& cdrecord, const char* line,
                                  DriveStatus& status) {
  job.reporter.toolLine("CDRECORD", line);
  switch (cdrecord.progressKind()) {
    case Cdrecord::kCapacity:
      job.reporter.hint(Burn::capacityHint(job.held.medium));
      break;
    case Cdrecord::kTrackProgress: {
      int written = 0;
      int total = 0;
      cdrecord.getMB(written, total);
      job.reporter.hint(hints::track(written, total));
      status.setPercent(Burn::percentOf(written, total));
      status.setFifo(cdrecord.fifo());
      break;
    }
    default:
      if (std::strncmp(line, "Fixating...", 11) == 0) {
        status.setFifo(100);
        status.setPercent(0);
        status.setState(DriveState::Fixating);
        job.reporter.hint(hints::kFixating);
      }
  }
}
