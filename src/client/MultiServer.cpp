/*
 * Asks several servers for their state at the same time and uses the answers either to pick one
 * for a job or to print them all. Both paths start with probeServers, which gives one Probe per
 * server in the order of the list, so an index into the probes is also an index into the
 * invocation's servers. selectServer hands the probes to chooseServer and writes the chosen host
 * and port into the invocation, so it has to run before the job connects. showStatus turns the
 * same probes into tables or JSON.
 */
#include "client/MultiServer.h"

#include <algorithm>
#include <thread>

#include "client/Messages.h"
#include "client/StatusText.h"
#include "client/Timeout.h"
#include "client/Visible.h"
#include "core/Exception.h"

namespace {

// Runs in a thread of its own, where an escaping exception would end the whole program; so an
// Exception is caught and kept as `problem`.
Probe probe(const ServerAddress& server, int timeoutSeconds) {
  Probe p;
  p.server = server;
  try {
    HttpAnswer answer = fetchAnswer(server.host, server.port, "/status.json", timeoutSeconds,
                                    kMaxJsonBytes);
    // Set before the body is parsed: a server that sends bad JSON counts as reached, while one
    // whose fetch throws does not.
    p.reached = answer.status != 0;
    if (answer.status == 404) {
      p.outcome = Probe::Outcome::NoStatusJson;
      return p;
    }
    if (answer.status != 200) {
      throw Exception("it answered %s to /status.json",
                      answer.statusLine.empty() ? "nothing" : answer.statusLine.c_str());
    }
    p.json = parseJson(answer.body);
    p.status = readServerStatus(p.json);
    // Set last, so that the outcome stays Failed, its default, when parsing or reading the status
    // throws.
    p.outcome = Probe::Outcome::Answered;
  } catch (const Exception& e) {
    p.problem = e.message.str();
    // A second attempt finds the precise reason. Its waiting time comes on top of
    // `timeoutSeconds`.
    if (e.is(ErrorKind::CannotConnect)) p.problem = connectFailure(server.host, server.port);
  }
  return p;
}

// A DVD writer also serves jobs that need only a CD, so just the DVD need can rule a writer out.
bool fits(const DriveStatus& writer, JobNeeds needs) { return !needs.dvd || writer.dvd; }

}  // namespace

std::vector<Probe> probeServers(const std::vector<ServerAddress>& servers, int timeoutSeconds) {
  // Sized in advance: each thread writes only its own element and the vector never moves, so no
  // lock is needed.
  std::vector<Probe> probes(servers.size());
  std::vector<std::thread> threads;
  threads.reserve(servers.size());
  for (size_t i = 0; i < servers.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it; what is captured by reference
    // outlives the threads, which are joined below.
    threads.emplace_back([&, i] { probes[i] = probe(servers[i], timeoutSeconds); });
  }
  for (std::thread& t : threads) t.join();
  return probes;
}

JobNeeds needsOf(const std::string& command, const std::string& medium) {
  JobNeeds needs;
  // Only a burn can ask for a DVD writer; for the other commands the medium makes no difference.
  needs.dvd = command == "burn" && medium != "CD";
  needs.reader = command == "copy";
  return needs;
}

// One pass collects three candidates: the first server with free drives, the one with the shortest
// queue, and the first without /status.json. The loop does not stop at a free server, so the
// warnings about later ones are still given.
ServerChoice chooseServer(const std::vector<Probe>& probes, JobNeeds needs,
                          const std::function<void(const std::string&)>& warn) {
  std::optional<ServerChoice> free, shortest;
  int64_t shortestQueue = 0;
  std::optional<size_t> older;
  size_t answered = 0;
  for (size_t i = 0; i < probes.size(); ++i) {
    const Probe& p = probes[i];
    const std::string name = visible(p.server.name());
    if (p.outcome == Probe::Outcome::Failed) {
      warn("skipping " + name + ": " + visible(p.problem));
      continue;
    }
    if (p.outcome == Probe::Outcome::NoStatusJson) {
      warn(name + " shows no /status.json (a server from before it): it gets the job only "
                  "when no other server tells its state");
      if (!older) older = i;
      continue;
    }
    const ServerStatus& s = p.status;
    if (s.configurationError) {
      warn("skipping " + name + ": its configuration is in error: " + visible(*s.configurationError));
      continue;
    }
    // Counted before the drives are checked, so that "nobody answered" and "nobody has the drive"
    // can be told apart at the end.
    ++answered;
    const bool able = std::any_of(s.writers.begin(), s.writers.end(),
                                  [&](const DriveStatus& w) { return fits(w, needs); }) &&
                      (!needs.reader || !s.readers.empty());
    if (!able) continue;
    // The same writer must be both suitable and free: a free CD writer beside a busy DVD writer
    // does not help a DVD job.
    const bool freeWriter = std::any_of(s.writers.begin(), s.writers.end(), [&](const DriveStatus& w) {
      return fits(w, needs) && w.free();
    });
    const bool freeReader = std::any_of(s.readers.begin(), s.readers.end(),
                                        [](const DriveStatus& r) { return r.free(); });
    if (!free && freeWriter && (!needs.reader || freeReader)) {
      free = ServerChoice{i, needs.reader ? "a free writer and reader"
                             : needs.dvd  ? "a free DVD writer"
                                          : "a free writer"};
    }
    // Strictly less, so a tie stays with the server named first: queues of 3, 1 and 1 give the
    // second server.
    if (!shortest || s.writerQueue < shortestQueue) {
      shortest = ServerChoice{i, "all writers busy; the shortest queue: " +
                                     std::to_string(s.writerQueue) + " waiting"};
      shortestQueue = s.writerQueue;
    }
  }
  if (free) return *free;
  if (shortest) return *shortest;
  // This comes before the fallback: once a server has told its state and lacks the drives, the job
  // is not sent to one whose drives are unknown.
  if (answered > 0) {
    throw Exception("none of the servers that answered has %s",
                    needs.dvd ? "a DVD writer" : needs.reader ? "a writer and a reader" : "a writer");
  }
  if (older) return ServerChoice{*older, "no other server told its state"};
  std::string names;
  for (const Probe& p : probes) names += (names.empty() ? "" : ", ") + p.server.name();
  throw Exception("none of the servers answered (%s)", names.c_str());
}

// Each early return leaves the invocation's host and port as they were.
void selectServer(Invocation& inv, const EnvLookup& env, FILE* out,
                  const std::function<void(const std::string&)>& warn) {
  const std::string& c = inv.command;
  if (inv.servers.size() < 2 || (c != "burn" && c != "audio" && c != "blank" && c != "copy")) return;
  // The exported files are those of the first server, which kiln exports lists.
  if (!inv.serverFiles.empty()) return;
  // A saved session lives on the first server, where kiln sessions lists it.
  if (!inv.session.empty() || !inv.keep.empty()) return;
  std::string medium = "CD";
  for (const std::string& option : inv.options) {
    // The last setMedium option wins; 10 is the length of "setMedium " with its space.
    if (option.rfind("setMedium ", 0) == 0) medium = option.substr(10);
  }
  // The user's setting can only shorten the wait: 3 stays 3, while 60 becomes 5.
  const int timeout = std::min(timeoutSetting(env), kProbeTimeout);
  const std::vector<Probe> probes = probeServers(inv.servers, timeout);
  const ServerChoice choice = chooseServer(probes, needsOf(inv.command, medium), warn);
  inv.host = inv.servers[choice.index].host;
  inv.port = inv.servers[choice.index].port;
  if (!inv.quiet) {
    std::fprintf(out, "sending the job to %s (%s)\n", visible(inv.servers[choice.index].name()).c_str(),
                 choice.reason.c_str());
    // Flushed so that the line is out before the job begins, even when `out` is buffered.
    std::fflush(out);
  }
}

int showStatus(const Invocation& inv, const EnvLookup& env, FILE* out,
               const std::function<void(const std::string&)>& warn) {
  const bool one = inv.servers.size() == 1;
  // A single server gets the full time-out; among several, a slow one must not hold up the table
  // for long.
  const int timeout = one ? timeoutSetting(env) : std::min(timeoutSetting(env), kProbeTimeout);
  std::vector<Probe> probes = probeServers(inv.servers, timeout);
  std::vector<NamedStatus> statuses;
  std::string pages;     // the status pages of servers without /status.json
  JsonValue all;         // --json with several servers
  all.kind = JsonValue::Kind::Array;
  for (Probe& p : probes) {
    const std::string name = visible(p.server.name());
    JsonValue entry;
    entry.kind = JsonValue::Kind::Object;
    JsonValue server;
    server.kind = JsonValue::Kind::String;
    // The JSON carries the name unaltered; `name`, passed through visible(), is for the warnings
    // and the page headings.
    server.text = p.server.name();
    entry.members.emplace_back("server", server);
    if (p.outcome == Probe::Outcome::NoStatusJson && !inv.json) {
      // A server from before /status.json: its status page, read as before.
      try {
        const std::string page = fetchPage(p.server.host, p.server.port, "/status.html", timeout);
        pages += (one ? "" : name + " (its status page)\n\n") + tablesAsText(page);
        // This skips the JSON array as well, which is harmless because this branch runs only
        // without --json.
        continue;
      } catch (const Exception& e) {
        if (one) throw;
        // Turned into an ordinary failure, which the test for Failed below then reports as a
        // warning.
        p.outcome = Probe::Outcome::Failed;
        p.reached = false;
        p.problem = e.message.str();
      }
    } else if (p.outcome == Probe::Outcome::NoStatusJson) {
      p.outcome = Probe::Outcome::Failed;
      p.problem = "it shows no /status.json (a server from before it)";
      if (one) throw Exception("%s shows no /status.json (a server from before it)", p.server.name().c_str());
    }
    if (p.outcome == Probe::Outcome::Failed) {
      if (one) {
        // Without contact, `problem` is used as the whole message; after an answer, the server's
        // name is put before it.
        if (!p.reached) throw Exception("%s", p.problem.c_str());
        throw Exception("%s does not answer with its status: %s", p.server.name().c_str(),
                        p.problem.c_str());
      }
      warn("skipping " + name + ": " + visible(p.problem));
      JsonValue error;
      error.kind = JsonValue::Kind::String;
      error.text = p.problem;
      // A failed server keeps its place in the array, with the reason under "error".
      entry.members.emplace_back("status", JsonValue{});
      entry.members.emplace_back("error", error);
    } else {
      entry.members.emplace_back("status", p.json);
      statuses.push_back({p.server.name(), p.status});
    }
    all.items.push_back(std::move(entry));
  }
  if (statuses.empty() && pages.empty()) {
    // With several servers this also holds for --json: the error replaces an array made only of
    // failures.
    if (!one) throw Exception("none of the servers answered");
  }
  if (inv.json) {
    // One server gives its own status object as received; several give an array with one entry
    // each.
    std::fprintf(out, "%s\n", writeJson(one ? probes.front().json : all).c_str());
  } else {
    // The tables come first and the old status pages after them, whatever the order of the
    // servers.
    if (!statuses.empty()) std::fputs(statusAsText(statuses).c_str(), out);
    std::fputs(pages.c_str(), out);
  }
  return 0;
}
