#include "jobs/Verify.h"

#include <cstring>

#include "config/Config.h"
#include "config/File.h"
#include "core/Exception.h"
#include "core/Hints.h"
#include "core/Log.h"
#include "media/Cdrecord.h"
#include "jobs/DriveStatus.h"
#include "jobs/Drives.h"
#include "jobs/JobClient.h"
#include "media/ToolProgram.h"
#include "media/VerifyProgress.h"
#include "jobs/SessionOptions.h"
#include "storage/Session.h"

namespace {

void trayCommand(JobClient& client, const char* command) {
  Cdrecord cdrecord(client.log(), client.config(), client.writer(), nullptr);
  cdrecord.setOutputLog(client.nextChildLog().c_str());
  cdrecord.addArg("%s", command);
  cdrecord.run();
}

}  // namespace

void Verify::run(JobClient& client, Source source) {
  client.log().log(4, "Server::verify()");
  if (client.sessionOptions().laserOff || !client.config().laser()) return;

  String sourcePath;
  bool fileTree = false;
  if (source == Source::kSession) {
    Session* session = client.openSession();
    std::optional<File> track = session ? session->firstTrack() : std::nullopt;
    if (!track) return;
    fileTree = track->isDirectory();
    // Audio tracks are not read back: only a tree or an image can be compared.
    if (!fileTree && track->getPath().indexOf(".iso") < 0) return;
    sourcePath = track->getPath();
  } else {
    sourcePath = readerDeviceOf(client.config(), client.reader());
  }

  DriveStatus& status = client.drives().writers[client.writer()];
  status.setPercent(0);
  status.setState(DriveState::Verifying);
  client.hint(hints::kVerifying);
  trayCommand(client, "-eject");
  trayCommand(client, "-load");

  Process program(client.log(), toolProgram(client.config(), &Config::verifyPath).c_str());
  if (!client.config().maxVerifySpeedIsDefault()) {
    program.addArg("maxSpeed=%d", client.config().maxVerifySpeed());
  }
  program.addArg("%s", sourcePath.c_str());
  program.addArg("%s", writerDeviceOf(client.config(), client.writer()).c_str());
  program.logArguments();
  program.setOutputLog(client.nextChildLog().c_str());
  program.start(nullptr, false);

  VerifyProgress progress(client.medium());
  while (const char* line = program.readLine(0)) {
    if (*line != '\0') client.toolLine("Kilncheck", line);
    std::optional<int> percent = progress.line(line);
    if (percent) {
      client.hint(hints::wholePercentDone(*percent));
      status.setPercent(*percent);
    } else if (std::strncmp(line, "error:", 6) == 0 && client.config().logLevel() <= 4) {
      client.log().log(2, line);
    }
  }
  int result = program.getResult();
  if (progress.errors() > 0 && fileTree) throw Exception("%d verify errors", progress.errors());
  if (result != 0) {
    if (progress.lastLine().length() > 0) throw Exception("%s", progress.lastLine().c_str());
    throw Exception("verify program ended with status %d", result);
  }
}
