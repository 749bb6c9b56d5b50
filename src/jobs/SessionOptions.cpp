#include "jobs/SessionOptions.h"

SessionOptions::SessionOptions(int32_t defaultSpeed) { resetOptions(defaultSpeed, 1); }

void SessionOptions::resetOptions(int32_t defaultSpeed, int32_t protocol) {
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
  speed = defaultSpeed;
  verify = false;
  warnIfNotEmpty = false;
}
