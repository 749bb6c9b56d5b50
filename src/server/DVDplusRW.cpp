#include "server/DVDplusRW.h"

#include "config/Config.h"
#include "core/Exception.h"

DVDplusRW::DVDplusRW(int fd) : Server(fd) {}

void DVDplusRW::checkDVDWriter() {
  DeviceTables devices = theConfig.devices();
  if (devices.writerInquired.empty() || !devices.writerInquired[0]) {
    throw Exception(emptyString + theConfig.writerType(0) + " does not seem to be a DVD+RW writer");
  }
}
