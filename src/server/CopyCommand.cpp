// The burnCopy command: copying the master CD in a reader to discs in a writer.
#include "jobs/Copy.h"
#include "server/Server.h"

void Server::cmdBurnCopy(const Args&) {
  Copy(*this).burnCopy();
  OK("cdrecord success");
}
