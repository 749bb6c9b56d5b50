/*
 * Copies a master disc onto one or more discs with cdrdao or cdrecord as a child program. burnCopy
 * holds the outer sequence, from taking the drives and asking for the master to the loop over
 * copies, and copyOnce does the work of one copy: check or blank the disc, run the configured
 * tool, verify, record. Both tool runs begin with startWrite, read the program's lines to its end
 * and turn a non-zero result into an Exception. Such a failure is recorded by copyOnce, then
 * passes through burnCopy, which ejects the master before letting it go on.
 */
#include "jobs/Copy.h"

#include <cstring>
#include <optional>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Hints.h"
#include "core/Log.h"
#include "jobs/Blank.h"
#include "jobs/Burn.h"
#include "jobs/CdrecordRun.h"
#include "jobs/DriveStatus.h"
#include "jobs/Drives.h"
#include "jobs/Job.h"
#include "jobs/MediumQueries.h"
#include "jobs/SessionOptions.h"
#include "jobs/Verify.h"
#include "media/Cdrdao.h"
#include "media/Cdrecord.h"
#include "media/MediumInfo.h"
#include "media/ToolProgram.h"

Copy::Copy(Job& job) : job_(job), drives_(job) {
  // A copy never leaves a disc in the writer after a failure, whatever ejectOnDone says.
  drives_.setEjectOnFailure();
}

void Copy::burnCopy() {
  drives_.waitForReader();
  const int copies = job_.request.options.copies;
  try {
    drives_.ejectReader();
    drives_.waitForWriter();
    job_.markWriteStart();
    // The job counts readers from 0 and the user from 1: reader 0 is announced as "No. 1".
    job_.reporter.info(emptyString + "Please insert the master CD into the CD-ROM drive No. " +
                       (job_.held.reader + 1) + "!");
    for (int copy = 1; copy <= copies; ++copy) {
      drives_.reserveWriter();
      copyOnce(copy);
      drives_.ejectWriter();
      if (copies > 1) {
        job_.log().log(3, emptyString + "cdrecord success (copy " + copy + ")");
      } else {
        job_.log().log(3, "cdrecord success");
      }
    }
    // This eject stands inside the try, so if it fails the handler below tries it once more.
    drives_.ejectReader();
  } catch (const Exception&) {
    // The master goes back to the user too.
    try {
      drives_.ejectReader();
    } catch (const Exception& e) {
      // A failed eject is logged and dropped here, so that the rethrow below still carries the
      // failure that ended the copy.
      job_.log().log(1, emptyString + "Copy: eject of the reader: " + e.message);
    }
    throw;
  }
  drives_.release(true);
}

void Copy::copyOnce(int copy) {
  try {
    const SessionOptions& options = job_.request.options;
    if (!options.blankTOC) {
      // A copy is a whole disc: on one that holds data the drive refuses the first write.
      MediumQueries::readTOC(job_);
      // readTOC has just refreshed the medium record that this tests. The copy number goes into
      // the message when there are several: with copies = 3, a used disc at the second copy gives
      // "disc for copy 2 is not blank".
      if (!job_.held.medium.isBlank) {
        if (options.copies > 1) throw Exception("disc for copy %d is not blank", copy);
        throw Exception("disc is not blank");
      }
    }
    if (options.blankTOC) {
      job_.reporter.hint(hints::kBlankingTOC);
      Blank::blankDisc(job_, "fast");
    }
    job_.reporter.hint(hints::kCdrecordStarted);
    drives_.readerStatus().setState(DriveState::Reading);
    const bool withCdrdao = job_.config().cdrdao();
    if (withCdrdao) {
      run_cdrdaoCopy();
    } else {
      run_cdrecordCopy();
    }
    // cdrdao copies audio CDs too, and those cannot be read back; cdrecord copies only an
    // ISO 9660 image.
    if (options.verify && (!withCdrdao || job_.held.medium.copyFlag)) {
      // The copy flag is tested after the run because cdrdao's track table sets it during the run.
      // Without the flag a cdrdao copy is not verified and still counts as done.
      Verify::run(job_, Verify::Source::kMaster);
    }
  } catch (const Exception& e) {
    // The inner try keeps a failing TOC read from replacing `e`, whose message goes into the
    // record and which the rethrow below passes on.
    try {
      MediumQueries::readTOC(job_);
    } catch (const Exception&) {
      // The record goes out with what is known.
    }
    job_.logSession("C", e.message);
    throw;
  }
  // Outside the try on purpose: if recording the success threw inside it, the handler would record
  // the same copy again as failed.
  job_.logSession("C", "OK");
}

// Resets the writer's status to a full fifo and 0 percent, so nothing of the previous copy shows
// until the first progress line. The returned reference is what the line handlers update.
DriveStatus& Copy::startWrite(const char* logText) {
  job_.markWriteStart();
  DriveStatus& status = drives_.writerStatus();
  status.setFifo(100);
  status.setPercent(0);
  status.setState(DriveState::Writing);
  job_.log().log(4, logText);
  return status;
}

void Copy::run_cdrdaoCopy() {
  DriveStatus& status = startWrite("Server::run_cdrdaoCopy");
  const SessionOptions& options = job_.request.options;
  Cdrdao cdrdao(job_.log(), toolProgram(job_.config(), &Config::cdrdaoPath).c_str(),
                &job_.held.medium);
  cdrdao.addArg("copy");
  cdrdao.addArg("-n");
  cdrdao.addArg("--on-the-fly");
  for (const String& word : toolWords(job_.config().cdrdaoArgs())) {
    cdrdao.addArg("%s", word.c_str());
  }
  // The request and the configuration must both allow the laser; either one alone turns the run
  // into a simulation.
  if (options.laserOff || !job_.config().laser()) cdrdao.addArg("--simulate");
  cdrdao.addArg("--speed");
  cdrdao.addArg("%d", options.speed);
  cdrdao.addArg("-v");
  cdrdao.addArg("2");
  cdrdao.addArg("--source-device");
  cdrdao.addArg("%s", readerAddressOf(job_.config(), job_.held.reader).c_str());
  cdrdao.addArg("--device");
  cdrdao.addArg("%s", writerAddressOf(job_.config(), job_.held.writer).c_str());
  job_.startChild(cdrdao);
  // The 0 means no time limit, so a tool that stays silent is waited for.
  int result = CdrecordRun::readToEnd(cdrdao, 0, [&](const char* line) {
    job_.reporter.toolLine("CDRECORD", line);
    if (cdrdao.progressKind() != Cdrdao::kWriteProgress) return;
    job_.reporter.hint(hints::track(cdrdao.writtenMB(), cdrdao.totalMB()));
    status.setPercent(Burn::percentOf(cdrdao.writtenMB(), cdrdao.totalMB()));
    status.setFifo(cdrdao.bufferFill());
  });
  if (result != 0) {
    job_.log().log(1, emptyString + "result of cdrdao = " + result);
    // The tool's text goes through "%s", so a percent sign in it is not taken for a format.
    if (cdrdao.lastError().length() > 0) throw Exception("%s", cdrdao.lastError().c_str());
    throw Exception("cdrdao failed");
  }
}

void Copy::run_cdrecordCopy() {
  DriveStatus& status = startWrite("Server::run_cdrecordCopy");
  const SessionOptions& options = job_.request.options;
  Cdrecord cdrecord(job_.log(), job_.config(), job_.held.writer, &job_.held.medium);
  for (const String& word : toolWords(job_.config().cdrecordArgs())) {
    cdrecord.addArg("%s", word.c_str());
  }
  if (job_.config().burnProof()) cdrecord.addArg("driveropts=burnproof");
  if (options.laserOff || !job_.config().laser()) cdrecord.addArg("-dummy");
  // The condition tests whether a value is there, not whether it is non-zero: a configured 0 is
  // still passed as "gracetime=0".
  if (std::optional<int> gracetime = CdrecordRun::gracetime(job_.config())) {
    cdrecord.addArg("gracetime=%d", *gracetime);
  }
  if (!options.closeCD) cdrecord.addArg("-multi");
  cdrecord.addArg("speed=%d", options.speed);
  cdrecord.addArg("-v");
  cdrecord.addArg("-isosize");
  cdrecord.addArg("%s", readerDeviceOf(job_.config(), job_.held.reader).c_str());
  job_.startChild(cdrecord);
  // cdrecord reads the master as its track file: a reader without a disc cannot be opened.
  bool noMaster = false;
  // The handler just notes the missing disc instead of throwing, so cdrecord's output is read to
  // its end and its result decides. After a result of 0 the note has no effect.
  CdrecordRun::Ended ended = CdrecordRun::readToEnd(cdrecord, 0, [&](const char* line) {
    if (std::strstr(line, "No medium found") != nullptr) noMaster = true;
    CdrecordRun::reportWriteLine(job_, cdrecord, line, status);
  });
  if (ended.result != 0) {
    if (noMaster) throw Exception("no disc in the reader");
    throw CdrecordRun::failureOf(ended);
  }
  if (job_.held.medium.singleSession) job_.reporter.hint(hints::kDiscClosed);
}
