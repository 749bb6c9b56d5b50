#include "jobs/CdrecordRun.h"

#include <cstring>

#include "config/Config.h"
#include "core/Hints.h"
#include "core/Process.h"
#include "jobs/Burn.h"
#include "jobs/DriveStatus.h"
#include "jobs/Job.h"
#include "media/Cdrecord.h"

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
