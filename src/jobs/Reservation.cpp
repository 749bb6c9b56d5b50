#include "jobs/Reservation.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/FileHandle.h"
#include "core/Hints.h"
#include "core/Log.h"
#include "jobs/Drives.h"
#include "jobs/Job.h"
#include "jobs/SessionOptions.h"
#include "media/Cdrecord.h"
#include "media/MediumInfo.h"

namespace {

// Sense data of TEST UNIT READY that the disc check looks at.
constexpr int kTestUnitReady = 0;
constexpr int kMediumNotPresent = 0x3A;
constexpr int kNotReady = 0x04;
constexpr int kBecomingReady = 0x01;
// Bounds one `noDisc` call: a drive that keeps becoming ready is waited for 20 times 2 seconds, 40
// seconds plus the cdrecord runs.
constexpr int kNoDiscAttempts = 20;
// How often the wait for a disc looks again.
constexpr int kDiscPollSeconds = 5;
// A text line of the wait-for-disc file.
constexpr size_t kTextLine = 1023;

// Replaces the first `placeholder` in `text` by `value`, keeping at most kTextLine bytes.
void replaceFirst(std::string& text, const char* placeholder, const std::string& value) {
  // One call replaces one occurrence, so a second identical placeholder in the line stays as it
  // is.
  size_t at = text.find(placeholder);
  if (at == std::string::npos) return;
  text.replace(at, std::strlen(placeholder), value);
  if (text.size() > kTextLine) text.resize(kTextLine);
}

}  // namespace

Reservation::Reservation(Job& job) : job_(job), drives_(job.drives()) {}

// Leaving the scope without an earlier `release` counts as failure, which may eject the disc.
Reservation::~Reservation() { release(false); }

void Reservation::waitForWriter() {
  const int count = job_.config().writerCount();
  if (count <= 0) throw Exception("no CD writer configured");
  job_.held.writer = (takeDrive(drives_.writerQueue, drives_.writers, count, inWriterQueue_,
                                "waiting for writer cancelled"));
  tookWriter_ = true;
}

void Reservation::waitForReader() {
  const int count = job_.config().readerCount();
  if (count <= 0) throw Exception("no CD-ROM reader configured");
  job_.held.reader = (takeDrive(drives_.readerQueue, drives_.readers, count, inReaderQueue_,
                                "waiting for reader cancelled"));
  tookReader_ = true;
}

int Reservation::takeDrive(WaitQueue& queue, DriveStatusTable& table, int count, bool& queued,
                           const char* cancelled) {
  queue.enqueue(job_.reporter.queueId());
  queued = true;
  if (queue.waitForService(job_.reporter, count - 1)) throw Exception("%s", cancelled);
  // The queue lets through no more connections than there are drives, so a free one is
  // normally there; should one still be busy, wait for it the same way.
  DriveTaker taker;
  taker.holder = job_.request.holderName;
  taker.peer = job_.request.peerName;
  taker.reservedUntil = std::time(nullptr) + static_cast<time_t>(job_.config().waitForCD()) * 60;
  int taken;
  while ((taken = table.takeFree(count, taker)) < 0) {
    if (job_.reporter.waitForCancel(1)) throw Exception("%s", cancelled);
  }
  return taken;
}

void Reservation::reserveWriter() {
  if (job_.config().ejectOnReservation()) ejectWriter();
  sendWaitForCDText();
  if (job_.request.options.burnOffline) {
    job_.reporter.goOffline();
  } else {
    job_.reporter.hint(hints::kWriterReserved);
  }
  DriveStatus& status = writerStatus();
  status.setReservedUntil(std::time(nullptr) + static_cast<time_t>(job_.config().waitForCD()) * 60);
  status.setOwner(job_.request.holderName, job_.request.peerName);
  status.setState(DriveState::Reserved);
  job_.log().log(2, "writer reserved - waiting for CD");

  bool cancelled = false;
  bool timedOut = false;
  while (noDisc(true) != 0) {
    if (cancelled || timedOut) break;
    // Offline, this is a plain sleep that never cancels.
    cancelled = job_.reporter.waitForCancel(kDiscPollSeconds);
    timedOut = std::time(nullptr) > status.reservedUntil();
  }
  // A disc that turned up after the cancel or the time-out does not undo it.
  if (cancelled || timedOut) {
    try {
      loadWriter();
    } catch (const Exception& e) {
      job_.log().log(1, emptyString + "Reservation::reserveWriter: load: " + e.message);
    }
    throw Exception(cancelled ? "reservation cancelled" : "reservation timeout");
  }
  job_.reporter.hint(hints::kDiscDetected);
  job_.held.medium.resetAllButBlank();
}

int Reservation::noDisc(bool openTray) {
  // The debug key that turns this function's records on; it keeps the name the
  // administrators put in "debug" (the generated configuration file shows it too).
  constexpr const char* kNoDiscKey = "Server::noDisc()";
  for (int attempt = 0; attempt < kNoDiscAttempts; ++attempt) {
    Cdrecord inquiry(job_.log(), job_.config(), job_.held.writer, nullptr);
    inquiry.addArg("-inq");
    inquiry.addArg("-V");
    const int result = inquiry.run();
    job_.log().debug(kNoDiscKey, "1 %d", result);
    if (result == 0 && inquiry.cleanFinishes(kTestUnitReady) >= 1) return 0;

    job_.log().debug(kNoDiscKey, "2");
    const int code = inquiry.senseCode(kTestUnitReady);
    const int qual = inquiry.senseQual(kTestUnitReady);
    if (code == kMediumNotPresent && (qual == 1 || inquiry.cleanFinishes(kTestUnitReady) >= 1)) {
      // No medium in a closed tray: give the drive a second, then open the tray so the
      // user sees where the disc goes.
      if (attempt == 0) {
        job_.log().debug(kNoDiscKey, "5");
        drives_.clock().sleepFor(1);
        continue;
      }
      if (openTray) ejectWriter();
    }
    job_.log().debug(kNoDiscKey, "3");
    if (code == kNotReady && qual == kBecomingReady) {
      job_.log().debug(kNoDiscKey, "4");
      drives_.clock().sleepFor(2);
      continue;
    }
    return 1;
  }
  return 1;
}

void Reservation::ejectWriter() {
  Cdrecord eject(job_.log(), job_.config(), job_.held.writer, nullptr);
  eject.addArg("-eject");
  eject.run();
}

void Reservation::loadWriter() {
  Cdrecord load(job_.log(), job_.config(), job_.held.writer, nullptr);
  load.addArg("-load");
  load.run();
}

void Reservation::ejectReader() {
  std::vector<String> readers = job_.config().readers();
  const int reader = job_.held.reader;
  if (reader < 0 || reader >= static_cast<int>(readers.size())) {
    throw Exception("no reader %d configured", reader);
  }
  Process eject(job_.log(), Cdrecord::configuredProgram(job_.config()).c_str());
  eject.addArg("dev=%s", readers[static_cast<size_t>(reader)].c_str());
  eject.addArg("-eject");
  eject.run();
}

void Reservation::sendWaitForCDText() {
  FileHandle file(std::fopen(job_.config().waitForCDFile().c_str(), "re"));
  if (!file) {
    job_.reporter.info("Please insert a CD-R(W)!");
    return;
  }
  const std::string minutes = std::to_string(job_.config().waitForCD());
  // Drives are numbered from 0, as on the status page and in its JSON.
  const std::string writerNo = std::to_string(job_.held.writer);
  const std::string writerType = job_.config().writerType(job_.held.writer).str();
  char piece[kTextLine + 1];
  while (std::fgets(piece, sizeof piece, file.get()) != nullptr) {
    std::string text(piece);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    replaceFirst(text, "%d", minutes);
    replaceFirst(text, "$reservedMinutes", minutes);
    replaceFirst(text, "$writerNo", writerNo);
    replaceFirst(text, "$writerType", writerType);
    job_.reporter.info(String(text));
  }
}

void Reservation::release(bool success) {
  if (released_) return;
  released_ = true;
  if (tookWriter_) {
    if (!success && (ejectOnFailure_ || job_.config().ejectOnDone())) {
      try {
        if (noDisc(false) == 0) ejectWriter();
      } catch (const Exception& e) {
        job_.log().log(1, emptyString + "Reservation::release: eject: " + e.message);
      } catch (const std::exception& e) {
        job_.log().log(1, emptyString + "Reservation::release: eject: " + e.what());
      }
    }
    writerStatus().setState(DriveState::Free);
    job_.held.writer = -1;
  }
  if (inWriterQueue_) drives_.writerQueue.dequeue(job_.reporter.queueId());
  if (tookReader_) {
    readerStatus().setState(DriveState::Free);
    job_.held.reader = -1;
  }
  if (inReaderQueue_) drives_.readerQueue.dequeue(job_.reporter.queueId());
}

DriveStatus& Reservation::writerStatus() {
  if (job_.held.writer < 0) throw Exception("no writer reserved");
  return drives_.writers[job_.held.writer];
}

DriveStatus& Reservation::readerStatus() {
  if (job_.held.reader < 0) throw Exception("no reader reserved");
  return drives_.readers[job_.held.reader];
}
