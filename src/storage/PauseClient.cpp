#include "storage/PauseClient.h"

namespace {

// Each connection's commands run on its own thread from start to end, so the thread says
// whose they are.
thread_local PauseClient* servedClient = nullptr;

}  // namespace

PauseClient* PauseClient::serving() { return servedClient; }

PauseClient::Serving::Serving(PauseClient& client) : previous_(servedClient) {
  servedClient = &client;
}

PauseClient::Serving::~Serving() { servedClient = previous_; }
