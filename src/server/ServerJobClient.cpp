// The interpreter as the writing jobs see it (JobClient).
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Process.h"
#include "jobs/Drives.h"
#include "jobs/Statistics.h"
#include "server/Server.h"
#include "server/ServerContext.h"

// These three senders share toClient and differ only in the kind; toolLine takes it from its
// caller.
void Server::hint(const String& text) { toClient("HINT", text); }

void Server::info(const String& text) { toClient("INFO", text); }

void Server::toolLine(const char* kind, const String& text) { toClient(kind, text); }

void Server::goOffline() {
  // The reply goes out before the switch, while the connection is not yet marked offline.
  OK("burning offline");
  connection_.goOffline();
}

bool Server::isOffline() const { return connection_.isOffline(); }

String Server::user() const { return userName; }

String Server::clientUser() const { return clientUserName; }

String Server::peer() const { return peerName; }

time_t Server::startTime() const { return connectionStart; }

String Server::nextChildLog() {
  // User name and start time repeat for each child of one login, so childCounter has to tell their
  // logs apart.
  return Process::childLogPath(log().logDir(), userName.c_str(), connectionStart, childCounter);
}

int Server::writer() const { return writerNumber; }

void Server::setWriter(int number) { writerNumber = number; }

int Server::reader() const { return readerNumber; }

void Server::setReader(int number) { readerNumber = number; }

MediumInfo& Server::medium() { return mediumInfo; }

SessionOptions& Server::sessionOptions() { return options; }

// Null when no session is open; the interpreter keeps ownership.
Session* Server::openSession() { return session.get(); }

const Config& Server::config() const { return context.config(); }

Log& Server::log() const { return context.log(); }

Drives& Server::drives() {
  // Made at start-up unless the configuration is in error, and then no command runs.
  Drives* found = context.drives();
  // Throwing here lets callers use the reference without a null test.
  if (found == nullptr) throw Exception("internal error: no drive tables");
  return *found;
}

JobCounters* Server::counters() {
  Statistics* statistics = context.statistics();
  // Null until statistics are published, so callers must test it; otherwise it points into the
  // object all connections share.
  return statistics != nullptr ? &statistics->counters : nullptr;
}

void Server::blankDisc(const String& type) { run_cdrecordBlank(type); }
