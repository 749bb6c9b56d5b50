/*
 * Plugs DVD writing into the command interpreter: the constructor hands `Server` a
 * `DVDplusRWSupport`, whose DVD jobs each run on a `DVDWriter` made for that one call and stamped
 * with the current time.
 */
#include "server/DVDplusRW.h"

#include <ctime>
#include <memory>

#include "config/Config.h"
#include "core/Exception.h"
#include "jobs/BurnClient.h"
#include "jobs/DVDWriter.h"
#include "jobs/SessionOptions.h"

void DVDplusRWSupport::checkDVDWriter(const Config& config) const {
  DeviceTables devices = config.devices();
  // The empty test comes first, so entry 0 is read only when there is one.
  if (devices.writerInquired.empty() || !devices.writerInquired[0]) {
    throw Exception(emptyString + config.writerType(0) + " does not seem to be a DVD+RW writer");
  }
}

void DVDplusRWSupport::blank(BurnClient& client, const String& type) const {
  // The medium set in the session options decides here, not the disc.
  if (client.sessionOptions().medium != SessionOptions::kDVDplusRW) {
    MediaSupport::blank(client, type);
    return;
  }
  DVDWriter(client, std::time(nullptr)).blank(type);
}

void DVDplusRWSupport::writeDVD(BurnClient& client) const {
  DVDWriter(client, std::time(nullptr)).writeDVD();
}

DVDplusRW::DVDplusRW(int fd, ServerContext& context)
    : Server(fd, context, std::make_unique<DVDplusRWSupport>()) {}
