// The jobs group as the writing jobs see it: the connection (QueueClient, JobClient,
// BurnClient) and its lines in the statistics files.
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Process.h"
#include "jobs/Drives.h"
#include "jobs/Statistics.h"
#include "server/ClientConnection.h"
#include "server/ConnectionIdentity.h"
#include "server/JobCommands.h"
#include "server/MediaSupport.h"
#include "server/OptionCommands.h"
#include "server/ServerContext.h"
#include "server/SessionCommands.h"

int JobCommands::queueId() const { return connection_.queueId(); }

void JobCommands::tellClient(const String& text) { connection_.tellClient(text); }

bool JobCommands::waitForCancel(int seconds) { return connection_.waitForCancel(seconds); }

// Reaches the client as the same HINT line that `tellClient` produces.
void JobCommands::hint(const String& text) { connection_.toClient("HINT", text); }

void JobCommands::info(const String& text) { connection_.toClient("INFO", text); }

// `kind` also decides whether the line is sent: CDRECORD and MKISOFS lines pass only if the client
// has that tool's output shown.
void JobCommands::toolLine(const char* kind, const String& text) {
  connection_.toClient(kind, text);
}

void JobCommands::goOffline() {
  // The reply has to precede the switch, as nothing is sent once offline. It uses up the command's
  // final reply, so the "cdrecord success" at the end of the job does not go out.
  connection_.OK("burning offline");
  connection_.goOffline();
}

bool JobCommands::isOffline() const { return connection_.isOffline(); }

String JobCommands::user() const { return identity_.userName; }

String JobCommands::holderName() const {
  return identity_.loggedIn() ? identity_.userName : String("anonymous");
}

String JobCommands::peer() const { return identity_.peerName; }

time_t JobCommands::startTime() const { return identity_.start; }

String JobCommands::nextChildLog() {
  // The user name is read afresh for each child, so a login between two jobs changes the name
  // passed on.
  return Process::childLogPath(log().logDir(), identity_.userName.c_str(), identity_.start, childCounter_);
}

int JobCommands::writer() const { return writerNumber_; }

// Only notes the number for `writer`; no device is touched here.
void JobCommands::setWriter(int number) { writerNumber_ = number; }

int JobCommands::reader() const { return readerNumber_; }

void JobCommands::setReader(int number) { readerNumber_ = number; }

// Handed out by reference: what a job stores in it is what `statisticsJob` reports later.
MediumInfo& JobCommands::medium() { return mediumInfo_; }

// The same object `cmdBurnSession` changes before the burn, so a job sees closeCD and burnOffline
// as that command line set them.
SessionOptions& JobCommands::sessionOptions() { return options_.options(); }

Session* JobCommands::openSession() { return sessions_.openSession(); }

const Config& JobCommands::config() const { return context_.config(); }

Log& JobCommands::log() const { return context_.log(); }

Drives& JobCommands::drives() {
  // Made at start-up unless the configuration is in error, and then no command runs.
  Drives* found = context_.drives();
  if (found == nullptr) throw Exception("internal error: no drive tables");
  return *found;
}

JobCounters* JobCommands::counters() {
  Statistics* statistics = context_.statistics();
  // Points into the shared statistics object, which keeps ownership; a caller must expect nullptr
  // when there are no statistics.
  return statistics != nullptr ? &statistics->counters : nullptr;
}

// Passes this group as the `BurnClient`, so the media object can read the options back through
// `sessionOptions` to choose between its CD and DVD ways.
void JobCommands::blankDisc(const String& type) { media_.blank(*this, type); }

void JobCommands::writeDVD() { media_.writeDVD(*this); }

// The statistics files.

Statistics::Job JobCommands::statisticsJob() const {
  Statistics::Job job;
  job.connectionStart = identity_.start;
  job.userName = identity_.userName;
  job.clientUserName = identity_.clientUserName;
  job.peerName = identity_.peerName;
  // Still 0 if `markWriteStart` has not run on this connection; otherwise the latest mark, even
  // one left by an earlier job.
  job.writeStart = writeStart_;
  const MediumInfo& m = mediumInfo_;
  job.manufacturerIndex = m.manufIndex;
  // Just the value 1 counts as erasable; any other number gives false.
  job.erasable = m.erasable == 1;
  job.blocksTotal = m.blocksTotal;
  job.blocksCurrent = m.blocksCurrent;
  job.blocksRemaining = m.blocksRemaining;
  job.sectorSize = m.secSize;
  job.writeSpeed = m.writeSpeed;
  // Taken from the medium chosen in the options, not from the disc's record; whatever is not kCD
  // counts as DVD.
  job.dvd = options_.options().medium != SessionOptions::kCD;
  return job;
}

void JobCommands::logSession(const char* kind, const String& result) {
  if (Statistics* statistics = context_.statistics()) {
    statistics->logSession(statisticsJob(), Statistics::recordOf(kind),
                           JobResult::fromText(result));
  }
}
