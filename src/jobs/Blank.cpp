/*
 * Erases a rewritable disc, either for the blank command or, through blankDisc, as the "fast" step
 * before a burn. The command holds one writer from its wait to the release at the end, checks the
 * disc, blanks it and reads its table of contents again. Both ways of blanking work on the writer
 * and medium kept in job.held, so a writer must be reserved before blankDisc is called. While
 * cdrecord runs, progress is guessed from elapsed time against an estimate and goes to both the
 * client and the drive's status.
 */
#include "jobs/Blank.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Hints.h"
#include "core/Log.h"
#include "jobs/CdrecordRun.h"
#include "jobs/DVDWriter.h"
#include "jobs/Drives.h"
#include "jobs/Job.h"
#include "jobs/JobCounters.h"
#include "jobs/MediumQueries.h"
#include "jobs/Reservation.h"
#include "jobs/SessionOptions.h"
#include "media/Cdrecord.h"
#include "media/MediumInfo.h"

void Blank::command(Job& job, const String& commandLine) {
  Reservation drives(job);
  drives.waitForWriter();
  const String type = blankType(commandLine);
  drives.reserveWriter();
  // Blanking keeps no statistics record: the metrics count it here.
  JobOutcome outcome(job.counters(), JobCounters::kBlank);
  MediumQueries::readATIP(job);
  // A CD-R says so in its ATIP; cdrecord would only find out when the drive refuses.
  if (job.held.medium.erasable == 0) throw Exception("disc is not rewritable");
  // A negative erasable value, as for a disc without ATIP, passes the check above; only a definite
  // 0 is refused.
  MediumQueries::readTOC(job);
  job.reporter.hint(hints::kCdrecordStarted);
  blankDisc(job, type);
  drives.writerStatus().setPercent(100);
  // The disc is already blanked here, so a failed read is logged and the command still succeeds.
  try {
    MediumQueries::readTOC(job);
  } catch (const Exception& e) {
    job.log().log(3, emptyString + "Blank::command: readTOC: " + e.message);
  }
  if (job.config().ejectOnDone()) drives.ejectWriter();
  job.log().log(3, "cdrecord success");
  outcome.succeeded();
  drives.release(true);
}

String Blank::blankType(const String& commandLine) {
  const std::string line = commandLine.str() + " ";
  // The order decides when several words are present: "blank fast all" gives "all".
  for (const char* type : {"all", "fast", "session"}) {
    if (line.find(std::string(" ") + type + " ") != std::string::npos) return String(type);
  }
  return String("help");
}

void Blank::blankDisc(Job& job, const String& type) {
  if (job.request.options.medium == SessionOptions::kDVDplusRW) {
    DVDWriter(job, std::time(nullptr)).blank(type);
    return;
  }
  runCdrecordBlank(job, type);
}

void Blank::runCdrecordBlank(Job& job, const String& type) {
  // The writer number indexes the drive list below, so a negative one must stop here.
  if (job.held.writer < 0) throw Exception("no writer reserved");
  DriveStatus& status = job.drives().writers[job.held.writer];
  status.setFifo(100);
  status.setPercent(0);
  status.setState(DriveState::Blanking);
  job.log().log(4, "Server::run_cdrecordBlank");

  MediumInfo& medium = job.held.medium;
  Cdrecord cdrecord(job.log(), job.config(), job.held.writer, &medium);
  cdrecord.setBlanking();
  cdrecord.addArg("blank=%s", type.c_str());
  if (std::optional<int> gracetime = CdrecordRun::gracetime(job.config())) {
    cdrecord.addArg("gracetime=%d", *gracetime);
  }
  cdrecord.addArg("speed=%d", job.request.options.speed);
  cdrecord.addArg("-v");
  job.startChild(cdrecord);
  const time_t start = std::time(nullptr);

  // cdrecord says nothing while it blanks: each silent second shows the estimate instead.
  CdrecordRun::Ended ended = CdrecordRun::readToEnd(
      cdrecord, 1, [&](const char* line) { job.reporter.toolLine("CDRECORD", String(line)); },
      [&] {
        // Worked out anew on each tick, so a speed or capacity that changes in medium during the
        // run counts from the next second.
        const int estimate = estimateSeconds(type, medium.writeSpeed, medium.blocksTotal);
        const double percent = percentDone(std::time(nullptr) - start, estimate);
        job.reporter.hint(hints::percentDone(percent));
        status.setPercent(static_cast<int32_t>(percent));
      });
  // Thrown before the final 100, so a failed blank never reports completion.
  if (ended.result != 0) throw CdrecordRun::failureOf(ended);
  job.reporter.hint(hints::percentDone(100.0));
  status.setPercent(100);
}

int Blank::estimateSeconds(const String& type, int speed, int blocksTotal) {
  if (speed <= 0) speed = 1;
  int estimate;
  if (type.str().find("fast") != std::string::npos) {
    estimate = 240 / speed + 9;
  } else if (blocksTotal > 0) {
    // Integer steps: 360000 blocks at speed 4 give 4800, 1200, then 1209 seconds, and 1450 after
    // the margin below.
    estimate = blocksTotal / 75 / speed + 9;
  } else {
    estimate = 4800;
  }
  // Adds a fifth. The result is at least 10, even at very high speeds, so percentDone can divide
  // by it.
  return estimate * 12 / 10;
}

double Blank::percentDone(time_t elapsed, int estimate) {
  double percent = static_cast<double>(elapsed) * 100.0 / estimate;
  // An overrun stays at 99, since only cdrecord's successful end may show 100.
  return percent >= 100.0 ? 99.0 : percent;
}
