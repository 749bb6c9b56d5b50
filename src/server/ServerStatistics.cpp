// The interpreter's lines in the statistics files.
#include "server/Server.h"
#include "server/ServerContext.h"
#include "jobs/Statistics.h"

// Copies the connection's state into a job record at the moment of the call, so the session and CD
// info lines show whatever the medium and write fields hold just then. The connect line needs no
// such record and takes three values directly. When the context has no statistics object, the
// three log methods do nothing.
Statistics::Job Server::statisticsJob() const {
  Statistics::Job job;
  job.connectionStart = connectionStart;
  job.userName = userName;
  job.clientUserName = clientUserName;
  job.peerName = peerName;
  job.writeStart = writeStart;
  const MediumInfo& m = mediumInfo;
  job.manufacturerIndex = m.manufIndex;
  // Only the value 1 counts as erasable; any other number gives false.
  job.erasable = m.erasable == 1;
  job.blocksTotal = m.blocksTotal;
  job.blocksCurrent = m.blocksCurrent;
  job.blocksRemaining = m.blocksRemaining;
  job.sectorSize = m.secSize;
  job.writeSpeed = m.writeSpeed;
  job.dvd = options.medium != SessionOptions::kCD;
  return job;
}

void Server::logConnect() {
  if (Statistics* statistics = context.statistics()) {
    statistics->logConnect(connectionStart, userName, bytesReceived);
  }
}

void Server::logSession(const char* kind, const String& result) {
  if (Statistics* statistics = context.statistics()) {
    statistics->logSession(statisticsJob(), kind, result);
  }
}

void Server::logCDinfo(const String& result) {
  if (Statistics* statistics = context.statistics()) {
    statistics->logCDinfo(statisticsJob(), result);
  }
}
