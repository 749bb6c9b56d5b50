// The interpreter's lines in the statistics files.
#include "server/Server.h"
#include "server/ServerContext.h"
#include "jobs/Statistics.h"

namespace {

Statistics::Job jobOf(const Server& server) {
  Statistics::Job job;
  job.connectionStart = server.connectionStart;
  job.userName = server.userName;
  job.clientUserName = server.clientUserName;
  job.peerName = server.peerName;
  job.writeStart = server.writeStart;
  const MediumInfo& m = server.mediumInfo;
  job.manufacturerIndex = m.manufIndex;
  job.erasable = m.erasable == 1;
  job.blocksTotal = m.blocksTotal;
  job.blocksCurrent = m.blocksCurrent;
  job.blocksRemaining = m.blocksRemaining;
  job.sectorSize = m.secSize;
  job.writeSpeed = m.writeSpeed;
  return job;
}

}  // namespace

void Server::logConnect() {
  if (Statistics* statistics = context.statistics()) statistics->logConnect(connectionStart, userName, bytesReceived);
}

void Server::logSession(const char* kind, const String& result) {
  if (Statistics* statistics = context.statistics()) statistics->logSession(jobOf(*this), kind, result);
}

void Server::logCDinfo(const String& result) {
  if (Statistics* statistics = context.statistics()) statistics->logCDinfo(jobOf(*this), result);
}
