#include "jobs/DVDWriter.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>

#include "config/Config.h"
#include "config/File.h"
#include "core/Exception.h"
#include "core/Hints.h"
#include "core/Log.h"
#include "jobs/Burn.h"
#include "jobs/BurnClient.h"
#include "jobs/DriveStatus.h"
#include "jobs/Drives.h"
#include "media/GrowisofsProgress.h"
#include "jobs/IsoImage.h"
#include "media/MediumInfo.h"
#include "jobs/MediumQueries.h"
#include "core/Process.h"
#include "media/ToolProgram.h"
#include "jobs/SessionOptions.h"
#include "storage/Session.h"

namespace {

void sendEffect(BurnClient& client, DriveStatus& status, const GrowisofsProgress::Effect& effect) {
  for (const String& hint : effect.hints) client.hint(hint);
  if (effect.writerPercent) status.setPercent(*effect.writerPercent);
}

/// The empty directory a fast blank writes its file system from: private to the server, so
/// no other local user can put anything there (or a link in its place).
String emptyBlankDirectory(const String& homeDir) {
  String dir = emptyString + homeDir + "/blank";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Exception::withReason(errno, "cannot create %s", dir.c_str());
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    throw Exception("%s is not a directory of the server", dir.c_str());
  }
  if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace

DVDWriter::DVDWriter(BurnClient& client, time_t commandStart, int lineTimeout)
    : client_(client), commandStart_(commandStart), lineTimeout_(lineTimeout) {}

bool DVDWriter::laserOff() const {
  return client_.sessionOptions().laserOff || !client_.config().laser();
}

DriveStatus& DVDWriter::startRun(DriveState state) {
  DriveStatus& status = client_.drives().writers[client_.writer()];
  status.setFifo(100);
  status.setPercent(0);
  status.setState(state);
  client_.markWriteStart();
  return status;
}

template <typename Interpret>
void DVDWriter::readLines(Process& process, const char* timeoutText, Interpret line) {
  while (true) {
    const char* text = nullptr;
    try {
      text = process.readLine(lineTimeout_);
    } catch (const Exception&) {
      process.terminate();
      throw Exception("%s", timeoutText);
    }
    if (text == nullptr) return;
    client_.toolLine("MKISOFS", text);
    line(text);
  }
}

void DVDWriter::writeDVD() {
  freshDisc_ = false;
  const SessionOptions& options = client_.sessionOptions();
  // Before the disc is touched: mkisofs measures the tree and says what it would leave out.
  Session* session = client_.openSession();
  std::optional<File> track = session ? session->firstTrack() : std::nullopt;
  if (track && track->isDirectory()) {
    client_.hint(hints::kMakingImage);
    Burn::runImageStep(client_, commandStart_, client_.drives().writers[client_.writer()]);
    client_.hint(hints::kImageReady);
  }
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
        ++attempts;
      } else if (options.blankTOC || freshDisc_) {
        run_DVDplusRW_format();
        ++attempts;
      } else {
        MediumQueries::readTOC(client_);
        if (!client_.medium().isBlank) throw;
        freshDisc_ = true;
        ++attempts;
      }
      // The last attempt's failure is the job's failure: a DVD that was not written must
      // never be reported as a success.
      if (attempts >= kAttempts) throw;
      client_.log().log(
          2, emptyString + "DVDplusRW::writeDVD attempt " + attempts + " failed: " + e.message);
    }
  }
}

void DVDWriter::growisofs() {
  DriveStatus& status = startRun(DriveState::Writing);
  const String device = writerDeviceOf(client_.config(), client_.writer());
  GrowisofsProgress progress(client_.log(), client_.medium(), device);
  client_.hint(hints::kGrowisofsStarted);
  Session* session = client_.openSession();
  std::optional<File> track = session ? session->firstTrack() : std::nullopt;
  if (!track) throw Exception("empty session");
  client_.log().log(3, emptyString + "DVDplusRW::growisofs " + track->getPath());

  const SessionOptions& options = client_.sessionOptions();
  const bool tree = track->isDirectory();
  Process process(client_.log(), toolProgram(client_.config(), &Config::growisofsPath).c_str());
  process.addArg("%s", !options.blankTOC && !options.format && tree && !freshDisc_ ? "-M" : "-Z");
  if (tree) {
    process.addArg("%s", device.c_str());
  } else {
    process.addArg("%s=%s", device.c_str(), track->getPath().c_str());
  }
  if (options.blankTOC) process.addArg("-use-the-force-luke");
  if (options.dvdVideo && tree && File(emptyString + track->getPath() + "/VIDEO_TS").isDirectory()) {
    process.addArg("-dvd-video");
  }
  if (laserOff()) process.addArg("-dry-run");
  if (tree) {
    MkisofsJob job = Burn::mkisofsJob(client_, commandStart_);
    IsoImage::addMkisofsArgs(process, job);
  } else {
    process.logArguments();
    process.setOutputLog(client_.nextChildLog().c_str());
    process.start(nullptr, false);
  }
  readLines(process, "growisofs timeout", [&](const char* line) {
    GrowisofsProgress::Effect effect = progress.growisofsLine(line);
    if (effect.failure) throw Exception(effect.failureKind, "%s", effect.failure->c_str());
    sendEffect(client_, status, effect);
  });
  client_.hint(progress.capacityHint());
  finishGrowisofs(process);
}

void DVDWriter::finishGrowisofs(Process& process) {
  int result = process.getResult();
  if (result != 0) {
    client_.log().log(1, emptyString + "result of growisofs = " + result);
    throw Exception("growisofs failed");
  }
}

void DVDWriter::run_DVDplusRW_format() {
  DriveStatus& status = startRun(DriveState::Writing);
  client_.hint(hints::kDvdFormatStarted);
  client_.log().log(3, "Server::run_DVDplusRW_format");
  Process process(client_.log(),
                  toolProgram(client_.config(), &Config::DVDplusRW_formatPath).c_str());
  process.addArg("%s", writerDeviceOf(client_.config(), client_.writer()).c_str());
  process.logArguments();
  process.setOutputLog(client_.nextChildLog().c_str());
  process.start(nullptr, false);
  readLines(process, "run_DVDplusRW_format timeout", [&](const char* line) {
    GrowisofsProgress::Effect effect = GrowisofsProgress::formatLine(line);
    if (effect.failure) throw Exception(effect.failureKind, "%s", effect.failure->c_str());
    sendEffect(client_, status, effect);
  });
  int result = process.getResult();
  if (result != 0) {
    client_.log().log(1, emptyString + "result of dvd+rw-format = " + result);
    throw Exception("dvd+rw-format failed");
  }
  freshDisc_ = true;
}

void DVDWriter::blank(const String& type) {
  DriveStatus& status = startRun(DriveState::Blanking);
  const String device = writerDeviceOf(client_.config(), client_.writer());
  GrowisofsProgress progress(client_.log(), client_.medium(), device);
  client_.hint(hints::kGrowisofsStarted);
  client_.log().log(3, emptyString + "DVDplusRW::run_cdrecordBlank " + type);
  Process process(client_.log(), toolProgram(client_.config(), &Config::growisofsPath).c_str());
  process.addArg("-Z");
  if (type.equals("all")) {
    process.addArg("%s=/dev/zero", device.c_str());
  } else {
    process.addArg("%s", device.c_str());
    process.addArg("%s", emptyBlankDirectory(client_.config().homeDir()).c_str());
  }
  process.addArg("-use-the-force-luke");
  if (laserOff()) process.addArg("-dry-run");
  process.logArguments();
  process.setOutputLog(client_.nextChildLog().c_str());
  process.start(nullptr, false);
  readLines(process, "growisofs timeout", [&](const char* line) {
    sendEffect(client_, status, progress.blankLine(line));
  });
  finishGrowisofs(process);
}
