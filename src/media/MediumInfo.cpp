/*
 * Resets the disc record around one flag that must survive.
 */
#include "media/MediumInfo.h"

void MediumInfo::resetAllButBlank() {
  const int32_t blank = isBlank;
  *this = MediumInfo();
  isBlank = blank;
}
