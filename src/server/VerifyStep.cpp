// The verify step of burnSession: the written disc against the open session.
#include "jobs/Verify.h"
#include "server/Server.h"

void Server::verify() { Verify::run(*this, Verify::Source::kSession); }
