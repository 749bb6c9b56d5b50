/*
 * Refuses both DVD operations by throwing, whatever the configuration or client, and passes
 * blanking to cdrecord with the type unchanged.
 */
#include "server/MediaSupport.h"

#include "core/Exception.h"
#include "jobs/Blank.h"
#include "jobs/BurnClient.h"

void MediaSupport::checkDVDWriter(const Config&) const { throw Exception("not supported"); }

void MediaSupport::blank(BurnClient& client, const String& type) const {
  Blank::runCdrecordBlank(client, type);
}

void MediaSupport::writeDVD(BurnClient&) const { throw Exception("not supported yet"); }
