#include "jobs/SessionOptions.h"

#include "config/Config.h"

SessionOptions::SessionOptions() { resetOptions(); }

void SessionOptions::resetOptions() {
  // A protocol-1 client expects a finished, widely readable disc without asking for it.
  const bool oldClient = protocol == 1;
  blankTOC = false;
  bootImage.reset();
  burnOffline = false;
  closeCD = oldClient;
  copies = 1;
  dao = false;
  dvdVideo = false;
  format = false;
  hfs = false;
  hideContents = false;
  joliet = oldClient;
  laserOff = false;
  medium = kCD;
  overburn = false;
  rockRidge = oldClient;
  speed = theConfig.defaultSpeed();
  verify = false;
  warnIfNotEmpty = false;
}
