/*
 * Passes a job's messages and waits on to its connection, and gives jobs shared steps for starting
 * child programs and recording their end. The child counter, write start and medium record live in
 * the held drives, which outlast the job; logSession reads the last two as they stand when it is
 * called.
 */
#include "jobs/Job.h"

#include "core/Log.h"
#include "core/Process.h"
#include "jobs/ClientConnection.h"
#include "jobs/Statistics.h"

void JobReporter::hint(const String& text) { connection_.toClient("HINT", text); }

void JobReporter::info(const String& text) { connection_.toClient("INFO", text); }

void JobReporter::toolLine(const char* kind, const String& text) {
  connection_.toClient(kind, text);
}

void JobReporter::goOffline() {
  // The reply must go first, since nothing reaches the client once the connection is offline.
  connection_.OK("burning offline");
  connection_.goOffline();
}

bool JobReporter::isOffline() const { return connection_.isOffline(); }

int JobReporter::queueId() const { return connection_.queueId(); }

void JobReporter::tellClient(const String& text) { connection_.tellClient(text); }

bool JobReporter::waitForCancel(int seconds) { return connection_.waitForCancel(seconds); }

JobCounters* Job::counters() const {
  // This points into the statistics object, so callers must check for null and not delete it.
  return services.statistics != nullptr ? &services.statistics->counters : nullptr;
}

String Job::nextChildLog() {
  return Process::childLogPath(log().logDir(), request.userName.c_str(), request.connectionStart,
                               held.childCounter);
}

void Job::startChild(Process& program) {
  program.logArguments();
  program.setOutputLog(nextChildLog().c_str());
  program.start(nullptr, false);
}

void Job::markWriteStart() { held.writeStart = std::time(nullptr); }

void Job::logSession(const char* kind, const String& result) {
  if (services.statistics == nullptr) return;
  Statistics::Job job;
  job.connectionStart = request.connectionStart;
  job.userName = request.userName;
  job.clientUserName = request.clientUserName;
  job.peerName = request.peerName;
  // Without a markWriteStart in this job, this is still an earlier write's start, or 0.
  job.writeStart = held.writeStart;
  const MediumInfo& m = held.medium;
  job.manufacturerIndex = m.manufIndex;
  // Any value but 1 is recorded as not erasable.
  job.erasable = m.erasable == 1;
  job.blocksTotal = m.blocksTotal;
  job.blocksCurrent = m.blocksCurrent;
  job.blocksRemaining = m.blocksRemaining;
  job.sectorSize = m.secSize;
  job.writeSpeed = m.writeSpeed;
  // Taken from the requested options, not from the medium record.
  job.dvd = request.options.medium != SessionOptions::kCD;
  services.statistics->logSession(job, Statistics::recordOf(kind), JobResult::fromText(result));
}
