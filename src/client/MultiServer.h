// Several servers used as one: kiln asks each for its status, sends a job to the one that can
// take it soonest, and shows them all in one table.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "client/ClientConfig.h"
#include "client/Credentials.h"
#include "client/Invocation.h"
#include "client/Json.h"
#include "client/ServerStatus.h"

/// The seconds kiln gives a server to tell its status when it chooses among several (less
/// when KILN_TIMEOUT is lower).
constexpr int kProbeTimeout = 5;

/// What one server said to GET /status.json.
struct Probe {
  enum class Outcome {
    Answered,      ///< `status` and `json` hold its status
    NoStatusJson,  ///< a web server that answered 404: a server from before /status.json
    Failed,        ///< `problem` says why
  };
  ServerAddress server;
  Outcome outcome = Outcome::Failed;
  JsonValue json;
  ServerStatus status;
  /// Whether a web server answered (a failure then lies in what it sent).
  bool reached = false;
  /// Why it failed, as a sentence part ("no answer from HOST:PORT within 5 s", "it answers
  /// with another schema").
  std::string problem;
};

/// Asks every server for /status.json at once, each within `timeoutSeconds`.
std::vector<Probe> probeServers(const std::vector<ServerAddress>& servers, int timeoutSeconds);

/// What a job needs of a server.
struct JobNeeds {
  /// A writer for DVD media.
  bool dvd = false;
  /// A reader as well (a copy).
  bool reader = false;
};

/// The drives `command` with the media `medium` ("CD", "DVD+RW", "DVD+R") needs.
JobNeeds needsOf(const std::string& command, const std::string& medium);

/// Where a job goes.
struct ServerChoice {
  size_t index = 0;
  /// Why, for the user: "a free writer", "the shortest queue: 2 waiting", ...
  std::string reason;
};

/// Chooses among `probes` (in the order the user named the servers): the first that
/// answered and has a free writer able to take the job (and a free reader for a copy), else
/// the one with the shortest writer queue among those whose drives can take it; when no
/// server told its state, the first one without /status.json. `warn` hears one line for each
/// server that is passed over because it did not answer, answered with something else than
/// its status, has its configuration in error, or has no /status.json. Throws when no server
/// can take the job.
ServerChoice chooseServer(const std::vector<Probe>& probes, JobNeeds needs,
                          const std::function<void(const std::string&)>& warn);

/// For a writing job (burn, audio, blank, copy) on several servers: asks them, chooses, says
/// on `out` which one it chose (unless quiet) and makes it the invocation's host and port.
/// One server, or another command (which goes to the first server): nothing is asked. A burn
/// with exported files (--server-file) goes to the first server as well: they are its files.
void selectServer(Invocation& inv, const EnvLookup& env, FILE* out,
                  const std::function<void(const std::string&)>& warn);

/// `kiln status`: the status of every server as one set of tables, or as JSON with --json.
/// Returns the exit status. With one server a failure throws its message; with several a
/// server that does not answer gets a warning, and only when none answers is it a failure.
int showStatus(const Invocation& inv, const EnvLookup& env, FILE* out,
               const std::function<void(const std::string&)>& warn);
