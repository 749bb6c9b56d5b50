// The blank command: erasing a rewritable disc in a writer.
#include "jobs/Blank.h"
#include "server/Server.h"

void Server::cmdBlank(const Args&) {
  Blank::command(*this, String(line));
  OK("cdrecord success");
}

void Server::run_cdrecordBlank(const String& type) { Blank::runCdrecordBlank(*this, type); }
