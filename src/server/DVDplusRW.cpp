#include "server/DVDplusRW.h"

#include <ctime>

#include "config/Config.h"
#include "core/Exception.h"
#include "jobs/DVDWriter.h"

DVDplusRW::DVDplusRW(int fd, ServerContext& context) : Server(fd, context) {}

void DVDplusRW::checkDVDWriter() {
  DeviceTables devices = config().devices();
  if (devices.writerInquired.empty() || !devices.writerInquired[0]) {
    throw Exception(emptyString + config().writerType(0) + " does not seem to be a DVD+RW writer");
  }
}

void DVDplusRW::run_cdrecordBlank(const String& type) {
  if (sessionOptions().medium != SessionOptions::kDVDplusRW) {
    Server::run_cdrecordBlank(type);
    return;
  }
  DVDWriter(*this, std::time(nullptr)).blank(type);
}

void DVDplusRW::writeDVD() { DVDWriter(*this, std::time(nullptr)).writeDVD(); }
