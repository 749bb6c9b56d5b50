// The interpreter's lines in the statistics files.
#include "server/Server.h"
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
  job.dvd = server.options.medium != SessionOptions::kCD;
  return job;
}

}  // namespace

void Server::logConnect() {
  if (theStatistics != nullptr) theStatistics->logConnect(connectionStart, userName, bytesReceived);
}

void Server::logSession(const char* kind, const String& result) {
  if (theStatistics != nullptr) theStatistics->logSession(jobOf(*this), kind, result);
}

void Server::logCDinfo(const String& result) {
  if (theStatistics != nullptr) theStatistics->logCDinfo(jobOf(*this), result);
}
