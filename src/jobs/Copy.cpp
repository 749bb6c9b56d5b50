#include "jobs/Copy.h"

#include <cstring>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Hints.h"
#include "core/Log.h"
#include "jobs/Burn.h"
#include "jobs/BurnClient.h"
#include "jobs/DriveStatus.h"
#include "jobs/Drives.h"
#include "jobs/MediumQueries.h"
#include "jobs/SessionOptions.h"
#include "jobs/Verify.h"
#include "media/Cdrdao.h"
#include "media/Cdrecord.h"
#include "media/MediumInfo.h"
#include "media/ToolProgram.h"

Copy::Copy(BurnClient& client) : client_(client), drives_(client) {
  // A copy never leaves a disc in the writer after a failure, whatever ejectOnDone says.
  drives_.setEjectOnFailure();
}

void Copy::burnCopy() {
  drives_.waitForReader();
  const int copies = client_.sessionOptions().copies;
  try {
    drives_.ejectReader();
    drives_.waitForWriter();
    client_.markWriteStart();
    client_.info(emptyString + "Please insert the master CD into the CD-ROM drive No. " +
                 (client_.reader() + 1) + "!");
    for (int copy = 1; copy <= copies; ++copy) {
      drives_.reserveWriter();
      copyOnce(copy);
      drives_.ejectWriter();
      if (copies > 1) {
        client_.log().log(3, emptyString + "cdrecord success (copy " + copy + ")");
      } else {
        client_.log().log(3, "cdrecord success");
      }
    }
    drives_.ejectReader();
  } catch (const Exception&) {
    // The master goes back to the user too.
    try {
      drives_.ejectReader();
    } catch (const Exception& e) {
      client_.log().log(1, emptyString + "Copy: eject of the reader: " + e.message);
    }
    throw;
  }
  drives_.release(true);
}

void Copy::copyOnce(int copy) {
  try {
    const SessionOptions& options = client_.sessionOptions();
    if (!options.blankTOC) {
      // A copy is a whole disc: on one that holds data the drive refuses the first write.
      MediumQueries::readTOC(client_);
      if (!client_.medium().isBlank) {
        if (options.copies > 1) throw Exception("disc for copy %d is not blank", copy);
        throw Exception("disc is not blank");
      }
    }
    if (options.blankTOC) {
      client_.hint(hints::kBlankingTOC);
      client_.blankDisc("fast");
    }
    client_.hint(hints::kCdrecordStarted);
    drives_.readerStatus().setState(DriveState::Reading);
    const bool withCdrdao = client_.config().cdrdao();
    if (withCdrdao) {
      run_cdrdaoCopy();
    } else {
      run_cdrecordCopy();
    }
    // cdrdao copies audio CDs too, and those cannot be read back; cdrecord copies only an
    // ISO 9660 image.
    if (options.verify && (!withCdrdao || client_.medium().copyFlag)) {
      Verify::run(client_, Verify::Source::kMaster);
    }
  } catch (const Exception& e) {
    try {
      MediumQueries::readTOC(client_);
    } catch (const Exception&) {
      // The record goes out with what is known.
    }
    client_.logSession("C", e.message);
    throw;
  }
  client_.logSession("C", "OK");
}

DriveStatus& Copy::startWrite(const char* logText) {
  client_.markWriteStart();
  DriveStatus& status = drives_.writerStatus();
  status.setFifo(100);
  status.setPercent(0);
  status.setState(DriveState::Writing);
  client_.log().log(4, logText);
  return status;
}

void Copy::run_cdrdaoCopy() {
  DriveStatus& status = startWrite("Server::run_cdrdaoCopy");
  const SessionOptions& options = client_.sessionOptions();
  Cdrdao cdrdao(client_.log(), toolProgram(client_.config(), &Config::cdrdaoPath).c_str(),
                &client_.medium());
  cdrdao.addArg("copy");
  cdrdao.addArg("-n");
  cdrdao.addArg("--on-the-fly");
  for (const String& word : toolWords(client_.config().cdrdaoArgs())) {
    cdrdao.addArg("%s", word.c_str());
  }
  if (options.laserOff || !client_.config().laser()) cdrdao.addArg("--simulate");
  cdrdao.addArg("--speed");
  cdrdao.addArg("%d", options.speed);
  cdrdao.addArg("-v");
  cdrdao.addArg("2");
  cdrdao.addArg("--source-device");
  cdrdao.addArg("%s", readerAddressOf(client_.config(), client_.reader()).c_str());
  cdrdao.addArg("--device");
  cdrdao.addArg("%s", writerAddressOf(client_.config(), client_.writer()).c_str());
  cdrdao.logArguments();
  cdrdao.setOutputLog(client_.nextChildLog().c_str());
  cdrdao.start(nullptr, false);
  while (const char* line = cdrdao.readLine(0)) {
    client_.toolLine("CDRECORD", line);
    if (cdrdao.progressKind() != Cdrdao::kWriteProgress) continue;
    client_.hint(hints::track(cdrdao.writtenMB(), cdrdao.totalMB()));
    status.setPercent(Burn::percentOf(cdrdao.writtenMB(), cdrdao.totalMB()));
    status.setFifo(cdrdao.bufferFill());
  }
  int result = cdrdao.getResult();
  if (result != 0) {
    client_.log().log(1, emptyString + "result of cdrdao = " + result);
    if (cdrdao.lastError().length() > 0) throw Exception("%s", cdrdao.lastError().c_str());
    throw Exception("cdrdao failed");
  }
}

void Copy::run_cdrecordCopy() {
  DriveStatus& status = startWrite("Server::run_cdrecordCopy");
  const SessionOptions& options = client_.sessionOptions();
  Cdrecord cdrecord(client_.log(), client_.config(), client_.writer(), &client_.medium());
  for (const String& word : toolWords(client_.config().cdrecordArgs())) {
    cdrecord.addArg("%s", word.c_str());
  }
  if (client_.config().burnProof()) cdrecord.addArg("driveropts=burnproof");
  if (options.laserOff || !client_.config().laser()) cdrecord.addArg("-dummy");
  if (!client_.config().gracetimeIsDefault()) {
    cdrecord.addArg("gracetime=%d", client_.config().gracetime());
  }
  if (!options.closeCD) cdrecord.addArg("-multi");
  cdrecord.addArg("speed=%d", options.speed);
  cdrecord.addArg("-v");
  cdrecord.addArg("-isosize");
  cdrecord.addArg("%s", readerDeviceOf(client_.config(), client_.reader()).c_str());
  cdrecord.logArguments();
  cdrecord.setOutputLog(client_.nextChildLog().c_str());
  cdrecord.start(nullptr, false);
  // cdrecord reads the master as its track file: a reader without a disc cannot be opened.
  bool noMaster = false;
  while (const char* line = cdrecord.readLine(0)) {
    if (std::strstr(line, "No medium found") != nullptr) noMaster = true;
    reportCdrecordLine(cdrecord, line, status);
  }
  if (cdrecord.getResult() != 0) {
    if (noMaster) throw Exception("no disc in the reader");
    std::optional<String> text = cdrecord.errorText();
    throw Exception("%s", text ? text->c_str() : "unknown cdrecord error");
  }
  if (client_.medium().singleSession) client_.hint(hints::kDiscClosed);
}

void Copy::reportCdrecordLine(Cdrecord& cdrecord, const char* line, DriveStatus& status) {
  client_.toolLine("CDRECORD", line);
  if (cdrecord.progressKind() == Cdrecord::kCapacity) {
    client_.hint(Burn::capacityHint(client_.medium()));
  } else if (cdrecord.progressKind() == Cdrecord::kTrackProgress) {
    int written = 0;
    int total = 0;
    cdrecord.getMB(written, total);
    client_.hint(hints::track(written, total));
    status.setPercent(Burn::percentOf(written, total));
    status.setFifo(cdrecord.fifo());
  } else if (std::strncmp(line, "Fixating...", 11) == 0) {
    status.setFifo(100);
    status.setPercent(0);
    status.setState(DriveState::Fixating);
    client_.hint(hints::kFixating);
  }
}
