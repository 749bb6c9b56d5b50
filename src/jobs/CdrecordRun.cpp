#include "jobs/CdrecordRun.h"

#include <cstring>

#include "config/Config.h"
#include "core/Hints.h"
#include "jobs/Burn.h"
#include "jobs/DriveStatus.h"
#include "jobs/Job.h"
#include "media/Cdrecord.h"

std::optional<int> CdrecordRun::gracetime(const Config& config) {
  if (config.gracetimeIsDefault()) return std::nullopt;
  return config.gracetime();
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
