// The writing jobs: copying a CD and writing a session. Not available yet.
#include "core/Exception.h"
#include "server/Server.h"

void Server::cmdBurnCopy(const Args&) { throw Exception("not supported yet"); }

void Server::cmdBurnSession(const Args&) { throw Exception("not supported yet"); }
