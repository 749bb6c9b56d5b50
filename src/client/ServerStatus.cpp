/*
 * Checks a server's JSON status while copying it into a ServerStatus, and lays out the statuses of
 * several servers as four text tables. readServerStatus tests schema and version before anything
 * else, then fetches the members through small typed readers that rest on member(), where missing
 * and wrongly typed values are told apart. A bad value anywhere rejects the whole status with an
 * exception whose text is a sentence part without the server's name. statusAsText works on the
 * filled structures alone and never sees the JSON.
 */
#include "client/ServerStatus.h"

#include "client/Messages.h"
#include "client/StatusText.h"
#include "client/Visible.h"
#include "core/Exception.h"

namespace {

// The member `name` of `object`, of `kind`; throws when it is missing or of another kind
// (unless `optional`, which returns nullptr for a missing member or null).
const JsonValue* member(const JsonValue& object, const char* name, JsonValue::Kind kind,
                        bool optional = false) {
  const JsonValue* v = object.find(name);
  // A null counts as missing, so a required member that is null is reported as lacking, not as
  // bad.
  if (v == nullptr || v->isNull()) {
    if (optional) return nullptr;
    throw Exception("its status lacks \"%s\"", name);
  }
  // Being optional excuses absence only: a value of the wrong kind throws in either case. Numbers
  // must also yield an integer, which lets the callers dereference integer() without a check.
  if (v->kind != kind || (kind == JsonValue::Kind::Number && !v->integer())) {
    throw Exception("its status has a bad \"%s\"", name);
  }
  return v;
}

// A missing optional number reads as 0. Use maybeInteger where 0 and absent must stay distinct.
int64_t integer(const JsonValue& object, const char* name, bool optional = true) {
  const JsonValue* v = member(object, name, JsonValue::Kind::Number, optional);
  return v == nullptr ? 0 : *v->integer();
}

// Keeps absence apart from 0: a busy writer with a fifo of 0 shows "0%" in the table, one without
// a fifo shows an empty cell.
std::optional<int64_t> maybeInteger(const JsonValue& object, const char* name) {
  const JsonValue* v = member(object, name, JsonValue::Kind::Number, true);
  if (v == nullptr) return {};
  return *v->integer();
}

std::string text(const JsonValue& object, const char* name, bool optional = true) {
  const JsonValue* v = member(object, name, JsonValue::Kind::String, optional);
  return v == nullptr ? std::string() : v->text;
}

// Keeps a missing text apart from an empty one; a configurationError that is present counts as an
// error even when it is empty.
std::optional<std::string> maybeText(const JsonValue& object, const char* name) {
  const JsonValue* v = member(object, name, JsonValue::Kind::String, true);
  if (v == nullptr) return {};
  return v->text;
}

std::vector<DriveStatus> drives(const JsonValue& json, const char* name) {
  std::vector<DriveStatus> out;
  // The array is required, so member() throws rather than return nullptr and the result can be
  // dereferenced. An empty array is valid and gives no drives.
  for (const JsonValue& d : member(json, name, JsonValue::Kind::Array)->items) {
    if (d.kind != JsonValue::Kind::Object) throw Exception("its status has a bad \"%s\"", name);
    DriveStatus drive;
    // Only the number and the state are required of a drive; the other members fall back to empty,
    // 0, false or absent.
    drive.number = integer(d, "number", false);
    drive.address = text(d, "address");
    drive.device = text(d, "device");
    const JsonValue* dvd = member(d, "dvd", JsonValue::Kind::Bool, true);
    drive.dvd = dvd != nullptr && dvd->boolean;
    drive.state = text(d, "state", false);
    drive.owner = maybeText(d, "owner");
    drive.percent = integer(d, "percent");
    drive.fifo = maybeInteger(d, "fifo");
    drive.reservationSecondsLeft = maybeInteger(d, "reservationSecondsLeft");
    out.push_back(std::move(drive));
  }
  return out;
}

std::string bytesText(int64_t bytes) {
  // A negative count would become a huge number in the unsigned conversion below.
  if (bytes < 0) return "?";
  return megabytes(static_cast<uint64_t>(bytes)) + " MB";
}

}  // namespace

ServerStatus readServerStatus(const JsonValue& json) {
  if (json.kind != JsonValue::Kind::Object) throw Exception("it answers with another schema");
  const JsonValue* schema = json.find("schema");
  // Comparing optionals makes a schema without a string value fail the test without being
  // dereferenced.
  if (schema == nullptr || schema->string() != std::optional<std::string>(kStatusSchema)) {
    throw Exception("it answers with another schema");
  }
  const int64_t version = integer(json, "version", false);
  // Only newer versions are refused; older ones are read on. Testing this before the other members
  // makes a newer layout report its version instead of some member it lacks.
  if (version > kStatusVersion) {
    throw Exception("it answers with version %lld of the status, newer than this kiln knows (%lld)",
                    static_cast<long long>(version), static_cast<long long>(kStatusVersion));
  }
  ServerStatus s;
  // When an optional group is absent, its fields keep the values that ServerStatus starts with.
  if (const JsonValue* server = member(json, "server", JsonValue::Kind::Object, true)) {
    s.name = text(*server, "name");
    s.version = text(*server, "version");
    s.configurationError = maybeText(*server, "configurationError");
  }
  s.writers = drives(json, "writers");
  s.readers = drives(json, "readers");
  // The queue lengths are required, because a missing one read as 0 would look like an empty
  // queue.
  const JsonValue& queues = *member(json, "queues", JsonValue::Kind::Object);
  s.writerQueue = integer(queues, "writers", false);
  s.readerQueue = integer(queues, "readers", false);
  if (const JsonValue* c = member(json, "connections", JsonValue::Kind::Object, true)) {
    s.connectionsOpen = integer(*c, "open");
    s.connectionsTotal = integer(*c, "total");
    s.connectionsMax = integer(*c, "max");
  }
  if (const JsonValue* store = member(json, "store", JsonValue::Kind::Object, true)) {
    s.storeSessions = integer(*store, "sessions");
    s.storeBytesUsed = integer(*store, "bytesUsed");
    s.storeBytesLimit = integer(*store, "bytesLimit");
  }
  if (const JsonValue* totals = member(json, "totals", JsonValue::Kind::Object, true)) {
    s.jobs = integer(*totals, "jobs");
    s.jobsFailed = integer(*totals, "jobsFailed");
    s.bytesWritten = integer(*totals, "bytesWritten");
  }
  if (const JsonValue* recent = member(json, "recentSessions", JsonValue::Kind::Array, true)) {
    // An absent list leaves recentSessions empty, but an entry that is not an object rejects the
    // status.
    for (const JsonValue& r : recent->items) {
      if (r.kind != JsonValue::Kind::Object) throw Exception("its status has a bad \"recentSessions\"");
      // The values follow the field order of RecentSession. The first four are all strings, so
      // reordering them there would mix them up here without a compile error.
      s.recentSessions.push_back(
          {text(r, "end"), text(r, "user"), text(r, "kind"), text(r, "result"), integer(r, "bytes")});
    }
  }
  return s;
}

std::string statusAsText(const std::vector<NamedStatus>& statuses) {
  TextTable servers{"Servers", {"server", "version", "writers free", "queue", "readers free",
                                 "queue", "connections", "spool", "jobs", "failed", "problem"}, {}};
  TextTable writers{"Writers", {"server", "no.", "address", "device", "DVD", "state", "owner",
                                 "done", "fifo", "reservation"}, {}};
  TextTable readers{"Readers", {"server", "no.", "address", "device", "state", "owner", "done",
                                 "reservation"}, {}};
  TextTable recent{"Recent sessions", {"server", "end", "user", "kind", "size", "result"}, {}};
  // Texts that come from a server, and the server names, pass through this before they enter a
  // cell; a new text column needs it too.
  const auto shown = [](const std::string& s) { return visible(s); };
  const auto seconds = [](const std::optional<int64_t>& left) {
    return left ? std::to_string(*left) + " s left" : std::string();
  };
  for (const auto& [name, s] : statuses) {
    const std::string server = shown(name);
    size_t freeWriters = 0, freeReaders = 0;
    // free() adds 1 for a free drive and 0 for a busy one.
    for (const DriveStatus& d : s.writers) freeWriters += d.free();
    for (const DriveStatus& d : s.readers) freeReaders += d.free();
    // The cells must keep the order of the eleven headings above. Name and version are joined by a
    // space; with an empty name, substr(1) drops that space, so " 1.2" becomes "1.2".
    servers.rows.push_back(
        {server, shown((s.name + " " + s.version).substr(s.name.empty() ? 1 : 0)),
         std::to_string(freeWriters) + " of " + std::to_string(s.writers.size()),
         std::to_string(s.writerQueue),
         std::to_string(freeReaders) + " of " + std::to_string(s.readers.size()),
         std::to_string(s.readerQueue),
         std::to_string(s.connectionsOpen) + " of " + std::to_string(s.connectionsMax),
         bytesText(s.storeBytesUsed) + " of " + bytesText(s.storeBytesLimit),
         std::to_string(s.jobs), std::to_string(s.jobsFailed),
         s.configurationError ? "configuration error: " + shown(*s.configurationError) : ""});
    // A free writer leaves the done and fifo cells empty, so a leftover percentage is not taken
    // for a running job.
    for (const DriveStatus& d : s.writers) {
      writers.rows.push_back({server, std::to_string(d.number), shown(d.address), shown(d.device),
                              d.dvd ? "yes" : "no", shown(d.state), shown(d.owner.value_or("")),
                              d.free() ? "" : std::to_string(d.percent) + "%",
                              d.fifo && !d.free() ? std::to_string(*d.fifo) + "%" : "",
                              seconds(d.reservationSecondsLeft)});
    }
    // Reader rows have eight cells, not ten: their table has no DVD or fifo column.
    for (const DriveStatus& d : s.readers) {
      readers.rows.push_back({server, std::to_string(d.number), shown(d.address), shown(d.device),
                              shown(d.state), shown(d.owner.value_or("")),
                              d.free() ? "" : std::to_string(d.percent) + "%",
                              seconds(d.reservationSecondsLeft)});
    }
    // The size stands before the result here, unlike the order in which the session was filled.
    for (const RecentSession& r : s.recentSessions) {
      recent.rows.push_back({server, shown(r.end), shown(r.user), shown(r.kind),
                             bytesText(r.bytes), shown(r.result)});
    }
  }
  // Rows are grouped by table and not by server, so the first column is what ties a row to its
  // server.
  return tableText(servers) + tableText(writers) + tableText(readers) + tableText(recent);
}
