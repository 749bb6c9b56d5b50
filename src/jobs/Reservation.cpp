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
#include "media/Cdrecord.h"
#include "jobs/Drives.h"
#include "jobs/JobClient.h"
#include "media/MediumInfo.h"
#include "jobs/SessionOptions.h"

namespace {

// Sense data of TEST UNIT READY that the disc check looks at.
constexpr int kTestUnitReady = 0;
constexpr int kMediumNotPresent = 0x3A;
constexpr int kNotReady = 0x04;
constexpr int kBecomingReady = 0x01;
constexpr int kNoDiscAttempts = 20;
// How often the wait for a disc looks again.
constexpr int kDiscPollSeconds = 5;
// A text line of the wait-for-disc file.
constexpr size_t kTextLine = 1023;

// Replaces the first `placeholder` in `text` by `value`, keeping at most kTextLine bytes.
void replaceFirst(std::string& text, const char* placeholder, const std::string& value) {
  size_t at = text.find(placeholder);
  if (at == std::string::npos) return;
  text.replace(at, std::strlen(placeholder), value);
  if (text.size() > kTextLine) text.resize(kTextLine);
}

}  // namespace

Reservation::Reservation(JobClient& client) : client_(client), drives_(client.drives()) {}

Reservation::~Reservation() { release(false); }

void Reservation::waitForWriter() {
  const int count = client_.config().writerCount();
  if (count <= 0) throw Exception("no CD writer configured");
  client_.setWriter(takeDrive(drives_.writerQueue, drives_.writers, count, inWriterQueue_,
                              "waiting for writer cancelled"));
  tookWriter_ = true;
}

void Reservation::waitForReader() {
  const int count = client_.config().readerCount();
  if (count <= 0) throw Exception("no CD-ROM reader configured");
  client_.setReader(takeDrive(drives_.readerQueue, drives_.readers, count, inReaderQueue_,
                              "waiting for reader cancelled"));
  tookReader_ = true;
}

int Reservation::takeDrive(WaitQueue& queue, DriveStatusTable& table, int count, bool& queued,
                           const char* cancelled) {
  queue.enqueue(client_.queueId());
  queued = true;
  if (queue.waitForService(client_, count - 1)) throw Exception("%s", cancelled);
  // The queue lets through no more connections than there are drives, so a free one is
  // normally there; should one still be busy, wait for it the same way.
  DriveTaker taker;
  taker.holder = client_.holderName();
  taker.peer = client_.peer();
  taker.reservedUntil =
      std::time(nullptr) + static_cast<time_t>(client_.config().waitForCD()) * 60;
  int taken;
  while ((taken = table.takeFree(count, taker)) < 0) {
    if (client_.waitForCancel(1)) throw Exception("%s", cancelled);
  }
  return taken;
}

void Reservation::reserveWriter() {
  if (client_.config().ejectOnReservation()) ejectWriter();
  sendWaitForCDText();
  if (client_.sessionOptions().burnOffline) {
    client_.goOffline();
  } else {
    client_.hint(hints::kWriterReserved);
  }
  DriveStatus& status = writerStatus();
  status.setReservedUntil(std::time(nullptr) +
                          static_cast<time_t>(client_.config().waitForCD()) * 60);
  status.setOwner(client_.holderName(), client_.peer());
  status.setState(DriveState::Reserved);
  client_.log().log(2, "writer reserved - waiting for CD");

  bool cancelled = false;
  bool timedOut = false;
  while (noDisc(true) != 0) {
    if (cancelled || timedOut) break;
    // Offline, this is a plain sleep that never cancels.
    cancelled = client_.waitForCancel(kDiscPollSeconds);
    timedOut = std::time(nullptr) > status.reservedUntil();
  }
  // A disc that turned up after the cancel or the time-out does not undo it.
  if (cancelled || timedOut) {
    try {
      loadWriter();
    } catch (const Exception& e) {
      client_.log().log(1, emptyString + "Reservation::reserveWriter: load: " + e.message);
    }
    throw Exception(cancelled ? "reservation cancelled" : "reservation timeout");
  }
  client_.hint(hints::kDiscDetected);
  client_.medium().resetAllButBlank();
}

int Reservation::noDisc(bool openTray) {
  // The debug key that turns this function's records on.
  constexpr const char* kNoDiscKey = "Server::noDisc()";
  for (int attempt = 0; attempt < kNoDiscAttempts; ++attempt) {
    Cdrecord inquiry(client_.log(), client_.config(), client_.writer(), nullptr);
    inquiry.addArg("-inq");
    inquiry.addArg("-V");
    const int result = inquiry.run();
    client_.log().debug(kNoDiscKey, "1 %d", result);
    if (result == 0 && inquiry.cleanFinishes(kTestUnitReady) >= 1) return 0;

    client_.log().debug(kNoDiscKey, "2");
    const int code = inquiry.senseCode(kTestUnitReady);
    const int qual = inquiry.senseQual(kTestUnitReady);
    if (code == kMediumNotPresent && (qual == 1 || inquiry.cleanFinishes(kTestUnitReady) >= 1)) {
      // No medium in a closed tray: give the drive a second, then open the tray so the
      // user sees where the disc goes.
      if (attempt == 0) {
        client_.log().debug(kNoDiscKey, "5");
        drives_.clock().sleepFor(1);
        continue;
      }
      if (openTray) ejectWriter();
    }
    client_.log().debug(kNoDiscKey, "3");
    if (code == kNotReady && qual == kBecomingReady) {
      client_.log().debug(kNoDiscKey, "4");
      drives_.clock().sleepFor(2);
      continue;
    }
    return 1;
  }
  return 1;
}

void Reservation::ejectWriter() {
  Cdrecord eject(client_.log(), client_.config(), client_.writer(), nullptr);
  eject.addArg("-eject");
  eject.run();
}

void Reservation::loadWriter() {
  Cdrecord load(client_.log(), client_.config(), client_.writer(), nullptr);
  load.addArg("-load");
  load.run();
}

void Reservation::ejectReader() {
  std::vector<String> readers = client_.config().readers();
  const int reader = client_.reader();
  if (reader < 0 || reader >= static_cast<int>(readers.size())) {
    throw Exception("no reader %d configured", reader);
  }
  Process eject(client_.log(), Cdrecord::configuredProgram(client_.config()).c_str());
  eject.addArg("dev=%s", readers[static_cast<size_t>(reader)].c_str());
  eject.addArg("-eject");
  eject.run();
}

void Reservation::sendWaitForCDText() {
  FileHandle file(std::fopen(client_.config().waitForCDFile().c_str(), "re"));
  if (!file) {
    client_.info("Please insert a CD-R(W)!");
    return;
  }
  const std::string minutes = std::to_string(client_.config().waitForCD());
  // Drives are numbered from 0, as on the status page and in its JSON.
  const std::string writerNo = std::to_string(client_.writer());
  const std::string writerType = client_.config().writerType(client_.writer()).str();
  char piece[kTextLine + 1];
  while (std::fgets(piece, sizeof piece, file.get()) != nullptr) {
    std::string text(piece);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    replaceFirst(text, "%d", minutes);
    replaceFirst(text, "$reservedMinutes", minutes);
    replaceFirst(text, "$writerNo", writerNo);
    replaceFirst(text, "$writerType", writerType);
    client_.info(String(text));
  }
}

void Reservation::release(bool success) {
  if (released_) return;
  released_ = true;
  if (tookWriter_) {
    if (!success && (ejectOnFailure_ || client_.config().ejectOnDone())) {
      try {
        if (noDisc(false) == 0) ejectWriter();
      } catch (const Exception& e) {
        client_.log().log(1, emptyString + "Reservation::release: eject: " + e.message);
      } catch (const std::exception& e) {
        client_.log().log(1, emptyString + "Reservation::release: eject: " + e.what());
      }
    }
    writerStatus().setState(DriveState::Free);
    client_.setWriter(-1);
  }
  if (inWriterQueue_) drives_.writerQueue.dequeue(client_.queueId());
  if (tookReader_) {
    readerStatus().setState(DriveState::Free);
    client_.setReader(-1);
  }
  if (inReaderQueue_) drives_.readerQueue.dequeue(client_.queueId());
}

DriveStatus& Reservation::writerStatus() {
  if (client_.writer() < 0) throw Exception("no writer reserved");
  return drives_.writers[client_.writer()];
}

DriveStatus& Reservation::readerStatus() {
  if (client_.reader() < 0) throw Exception("no reader reserved");
  return drives_.readers[client_.reader()];
}
