/*
 * Writes and blanks DVDs by running growisofs and dvd+rw-format as child programs. writeDVD is a
 * retry loop around growisofs(), with a format or a look at the disc between attempts, while blank
 * is a single run of its own. The runs share one path: startRun resets the writer's status, the
 * arguments are built, and readLines feeds the output to GrowisofsProgress, whose effects become
 * hints, percentages or exceptions. The flag freshDisc_ links the attempts: it says that the disc
 * holds nothing to append to, and growisofs() picks its mode by it.
 */
#include "jobs/DVDWriter.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>

#include "config/Config.h"
#include "config/File.h"
#include "core/Exception.h"
#include "core/Hints.h"
#include "core/Log.h"
#include "core/Process.h"
#include "jobs/CdrecordRun.h"
#include "jobs/DriveStatus.h"
#include "jobs/Drives.h"
#include "jobs/ImageStep.h"
#include "jobs/IsoImage.h"
#include "jobs/Job.h"
#include "jobs/MediumQueries.h"
#include "jobs/SessionOptions.h"
#include "media/GrowisofsProgress.h"
#include "media/MediumInfo.h"
#include "media/ToolProgram.h"
#include "storage/Session.h"

namespace {

void sendEffect(Job& job, DriveStatus& status, const GrowisofsProgress::Effect& effect) {
  for (const String& hint : effect.hints) job.reporter.hint(hint);
  // An effect without a percentage leaves the last value standing.
  if (effect.writerPercent) status.setPercent(*effect.writerPercent);
}

/// The empty directory a fast blank writes its file system from: private to the server, so
/// no other local user can put anything there (or a link in its place).
String emptyBlankDirectory(const String& homeDir) {
  String dir = emptyString + homeDir + "/blank";
  // EEXIST is the normal case from the second fast blank on, because the directory is left in
  // place.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Exception::withReason(errno, "cannot create %s", dir.c_str());
  }
  // lstat does not follow a symbolic link, so a link at this path fails the directory test even if
  // it points to a directory. The owner must be the user the server runs as.
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    throw Exception("%s is not a directory of the server", dir.c_str());
  }
  // 077 covers the rights of group and others: a mode of 0755 leaves 055 here and is narrowed to
  // 0700.
  if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace

void DVDWriter::checkWriter(const Config& config) {
  DeviceTables devices = config.devices();
  // The test for an empty table comes first, as it guards the access to entry 0. The first writer
  // alone is looked at.
  if (devices.writerInquired.empty() || !devices.writerInquired[0]) {
    throw Exception(emptyString + config.writerType(0) + " does not seem to be a DVD+RW writer");
  }
}

DVDWriter::DVDWriter(Job& job, time_t commandStart, int lineTimeout)
    : job_(job), commandStart_(commandStart), lineTimeout_(lineTimeout) {}

bool DVDWriter::laserOff() const { return job_.request.options.laserOff || !job_.config().laser(); }

// Finds the status record by the held writer's index, so the job must hold a writer before any run
// starts.
DriveStatus& DVDWriter::startRun(DriveState state) {
  DriveStatus& status = job_.drives().writers[job_.held.writer];
  status.setFifo(100);
  status.setPercent(0);
  status.setState(state);
  job_.markWriteStart();
  return status;
}

template <typename Interpret>
int DVDWriter::readLines(Process& process, const char* timeoutText, Interpret line) {
  // The line goes to the client before it is interpreted, so the client sees the very line that
  // makes `line` throw. When the program is silent for the whole wait it is terminated, and the
  // throw ends the reading loop, which would otherwise go on.
  return CdrecordRun::readToEnd(
      process, lineTimeout_,
      [&](const char* text) {
        job_.reporter.toolLine("MKISOFS", text);
        line(text);
      },
      [&] {
        process.terminate();
        throw Exception("%s", timeoutText);
      });
}

void DVDWriter::writeDVD() {
  // What was learned about an earlier disc must not choose the mode for this one.
  freshDisc_ = false;
  const SessionOptions& options = job_.request.options;
  // Before the disc is touched: mkisofs measures the tree and says what it would leave out.
  Session* session = job_.request.session;
  std::optional<File> track = session ? session->firstTrack() : std::nullopt;
  if (track && track->isDirectory()) {
    job_.reporter.hint(hints::kMakingImage);
    ImageStep::run(job_, commandStart_, job_.drives().writers[job_.held.writer]);
    job_.reporter.hint(hints::kImageReady);
  }
  // A requested format runs outside the try below, so its failure ends the job without another
  // attempt.
  if (options.format) run_DVDplusRW_format();
  int attempts = 0;
  while (true) {
    try {
      growisofs();
      return;
    } catch (const Exception& e) {
      // Another kind of disc stays what it is: neither a format nor a second try helps.
      if (e.is(ErrorKind::WrongMedium)) throw;
      if (e.is(ErrorKind::DeviceUnavailable)) {
        // The drive could not be used, which says nothing about the disc: the same run is tried
        // again without a format or a TOC read.
        ++attempts;
      } else if (options.blankTOC || freshDisc_) {
        // An exception from this format leaves writeDVD at once, since it is thrown inside the
        // handler and not in the try.
        run_DVDplusRW_format();
        ++attempts;
      } else {
        // The TOC decides whether another attempt makes sense. A disc with data on it gets the
        // original failure rethrown. A blank one sets freshDisc_, which turns a tree's "-M" into
        // "-Z" for the next attempt; if that fails too, the branch above formats the disc.
        MediumQueries::readTOC(job_);
        if (!job_.held.medium.isBlank) throw;
        freshDisc_ = true;
        ++attempts;
      }
      // The last attempt's failure is the job's failure: a DVD that was not written must
      // never be reported as a success.
      if (attempts >= kAttempts) throw;
      job_.log().log(
          2, emptyString + "DVDplusRW::writeDVD attempt " + attempts + " failed: " + e.message);
    }
  }
}

void DVDWriter::growisofs() {
  DriveStatus& status = startRun(DriveState::Writing);
  const String device = writerDeviceOf(job_.config(), job_.held.writer);
  GrowisofsProgress progress(job_.log(), job_.held.medium, device);
  job_.reporter.hint(hints::kGrowisofsStarted);
  Session* session = job_.request.session;
  std::optional<File> track = session ? session->firstTrack() : std::nullopt;
  if (!track) throw Exception("empty session");
  job_.log().log(3, emptyString + "DVDplusRW::growisofs " + track->getPath());

  const SessionOptions& options = job_.request.options;
  const bool tree = track->isDirectory();
  Process process(job_.log(), toolProgram(job_.config(), &Config::growisofsPath).c_str());
  // "-M" adds to the file system already on the disc, "-Z" starts a new one. Appending needs a
  // directory tree and a disc that was neither to be blanked, nor formatted, nor found blank; an
  // image file is written with "-Z" in every case.
  process.addArg("%s", !options.blankTOC && !options.format && tree && !freshDisc_ ? "-M" : "-Z");
  if (tree) {
    process.addArg("%s", device.c_str());
  } else {
    // An image is named in one word with the device, "<device>=<path>". For a tree the device
    // stands alone and mkisofs arguments follow.
    process.addArg("%s=%s", device.c_str(), track->getPath().c_str());
  }
  if (options.blankTOC) process.addArg("-use-the-force-luke");
  if (options.dvdVideo && tree &&
      File(emptyString + track->getPath() + "/VIDEO_TS").isDirectory()) {
    process.addArg("-dvd-video");
  }
  if (laserOff()) process.addArg("-dry-run");
  if (tree) {
    MkisofsJob imageJob = ImageStep::mkisofsJob(job_, commandStart_);
    IsoImage::addMkisofsArgs(process, imageJob);
  } else {
    job_.startChild(process);
  }
  const int result = readLines(process, "growisofs timeout", [&](const char* line) {
    GrowisofsProgress::Effect effect = progress.growisofsLine(line);
    // The failure keeps its kind, because writeDVD sorts by it: WrongMedium ends the job,
    // DeviceUnavailable leads to a plain retry.
    if (effect.failure) throw Exception(effect.failureKind, "%s", effect.failure->c_str());
    sendEffect(job_, status, effect);
  });
  // Sent before the result is checked, so the client gets the capacity after a non-zero result
  // too.
  job_.reporter.hint(progress.capacityHint());
  finishGrowisofs(result);
}

void DVDWriter::finishGrowisofs(int result) {
  if (result != 0) {
    job_.log().log(1, emptyString + "result of growisofs = " + result);
    throw Exception("growisofs failed");
  }
}

void DVDWriter::run_DVDplusRW_format() {
  DriveStatus& status = startRun(DriveState::Writing);
  job_.reporter.hint(hints::kDvdFormatStarted);
  job_.log().log(3, "Server::run_DVDplusRW_format");
  Process process(job_.log(), toolProgram(job_.config(), &Config::DVDplusRW_formatPath).c_str());
  process.addArg("%s", writerDeviceOf(job_.config(), job_.held.writer).c_str());
  job_.startChild(process);
  const int result = readLines(process, "run_DVDplusRW_format timeout", [&](const char* line) {
    GrowisofsProgress::Effect effect = GrowisofsProgress::formatLine(line);
    if (effect.failure) throw Exception(effect.failureKind, "%s", effect.failure->c_str());
    sendEffect(job_, status, effect);
  });
  if (result != 0) {
    job_.log().log(1, emptyString + "result of dvd+rw-format = " + result);
    throw Exception("dvd+rw-format failed");
  }
  // Reached after a result of 0. The next growisofs() then uses "-Z", and if that run fails,
  // writeDVD may format again.
  freshDisc_ = true;
}

void DVDWriter::blank(const String& type) {
  DriveStatus& status = startRun(DriveState::Blanking);
  const String device = writerDeviceOf(job_.config(), job_.held.writer);
  GrowisofsProgress progress(job_.log(), job_.held.medium, device);
  job_.reporter.hint(hints::kGrowisofsStarted);
  job_.log().log(3, emptyString + "DVDplusRW::run_cdrecordBlank " + type);
  Process process(job_.log(), toolProgram(job_.config(), &Config::growisofsPath).c_str());
  process.addArg("-Z");
  // "all" overwrites the disc with zeros read from /dev/zero. Any other type takes the quick way
  // and writes a new file system from an empty directory.
  if (type.equals("all")) {
    process.addArg("%s=/dev/zero", device.c_str());
  } else {
    process.addArg("%s", device.c_str());
    process.addArg("%s", emptyBlankDirectory(job_.config().homeDir()).c_str());
  }
  process.addArg("-use-the-force-luke");
  if (laserOff()) process.addArg("-dry-run");
  job_.startChild(process);
  // finishGrowisofs sees the result once the output has ended; a timeout throws out of readLines
  // before that. There is no retry here, so a failure goes straight to the caller.
  finishGrowisofs(readLines(process, "growisofs timeout", [&](const char* line) {
    sendEffect(job_, status, progress.blankLine(line));
  }));
}
