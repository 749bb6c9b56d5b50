/*
 * Checks a freshly written disc against its source by running an external program as a child
 * process. The source is settled first, so a session with nothing to compare returns before the
 * writer's status or tray is touched. The child's output then passes line by line through one
 * progress parser, whose error count and last line decide, together with the exit status, whether
 * the step ends in an exception.
 */
#include "jobs/Verify.h"

#include <cstring>

#include "config/Config.h"
#include "config/File.h"
#include "core/Exception.h"
#include "core/Hints.h"
#include "core/Log.h"
#include "jobs/DriveStatus.h"
#include "jobs/Drives.h"
#include "jobs/Job.h"
#include "jobs/SessionOptions.h"
#include "media/Cdrecord.h"
#include "media/ToolProgram.h"
#include "media/VerifyProgress.h"
#include "storage/Session.h"

namespace {

void trayCommand(Job& job, const char* command) {
  Cdrecord cdrecord(job.log(), job.config(), job.held.writer, nullptr);
  cdrecord.setOutputLog(job.nextChildLog().c_str());
  cdrecord.addArg("%s", command);
  cdrecord.run();
}

}  // namespace

void Verify::run(Job& job, Source source) {
  // The record keeps the name the administrators know for this step, "Server::verify()".
  job.log().log(4, "Server::verify()");
  if (job.request.options.laserOff || !job.config().laser()) return;

  String sourcePath;
  bool fileTree = false;
  if (source == Source::kSession) {
    Session* session = job.request.session;
    // A missing session and a session without tracks both end in the same quiet return.
    std::optional<File> track = session ? session->firstTrack() : std::nullopt;
    if (!track) return;
    fileTree = track->isDirectory();
    // Audio tracks are not read back: only a tree or an image can be compared.
    if (!fileTree && track->getPath().indexOf(".iso") < 0) return;
    sourcePath = track->getPath();
  } else {
    sourcePath = readerDeviceOf(job.config(), job.held.reader);
  }

  DriveStatus& status = job.drives().writers[job.held.writer];
  status.setPercent(0);
  status.setState(DriveState::Verifying);
  job.reporter.hint(hints::kVerifying);
  trayCommand(job, "-eject");
  trayCommand(job, "-load");

  Process program(job.log(), toolProgram(job.config(), &Config::verifyPath).c_str());
  if (!job.config().maxVerifySpeedIsDefault()) {
    program.addArg("maxSpeed=%d", job.config().maxVerifySpeed());
  }
  program.addArg("%s", sourcePath.c_str());
  program.addArg("%s", writerDeviceOf(job.config(), job.held.writer).c_str());
  job.startChild(program);

  VerifyProgress progress(job.held.medium);
  while (const char* line = program.readLine(0)) {
    // Empty lines are kept from the client but still reach the parser below.
    if (*line != '\0') job.reporter.toolLine("Kilncheck", line);
    std::optional<int> percent = progress.line(line);
    if (percent) {
      job.reporter.hint(hints::wholePercentDone(*percent));
      status.setPercent(*percent);
    } else if (std::strncmp(line, "error:", 6) == 0 && job.config().logLevel() <= 4) {
      job.log().log(2, line);
    }
  }
  int result = program.getResult();
  // Counted differences fail only a file tree, even at exit status 0; for an image or a master
  // disc the exit status alone decides.
  if (progress.errors() > 0 && fileTree) throw Exception("%d verify errors", progress.errors());
  if (result != 0) {
    // Passed through "%s" because a percent sign in the program's output would otherwise be read
    // as a format.
    if (progress.lastLine().length() > 0) throw Exception("%s", progress.lastLine().c_str());
    throw Exception("verify program ended with status %d", result);
  }
}
