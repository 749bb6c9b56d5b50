// A server's /status.json as kiln reads it: its drives, queues and totals, checked against
// the schema kiln knows, and shown as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/Json.h"

/// The schema name and the highest version of it that kiln reads.
inline constexpr const char* kStatusSchema = "kilnhost-status";
constexpr int64_t kStatusVersion = 1;

/// One writer or reader.
struct DriveStatus {
  int64_t number = 0;
  std::string address;
  std::string device;
  /// A writer that takes DVD+RW and DVD+R media.
  bool dvd = false;
  /// "free", "reserved", "writing", ...
  std::string state;
  std::optional<std::string> owner;
  int64_t percent = 0;
  std::optional<int64_t> fifo;
  std::optional<int64_t> reservationSecondsLeft;
  bool free() const { return state == "free"; }
};

/// One of the recent sessions.
struct RecentSession {
  std::string end, user, kind, result;
  int64_t bytes = 0;
};

struct ServerStatus {
  std::string name, version;
  std::optional<std::string> configurationError;
  std::vector<DriveStatus> writers, readers;
  /// Connections waiting for a writer and for a reader.
  int64_t writerQueue = 0, readerQueue = 0;
  int64_t connectionsOpen = 0, connectionsTotal = 0, connectionsMax = 0;
  int64_t storeSessions = 0, storeBytesUsed = 0, storeBytesLimit = 0;
  int64_t jobs = 0, jobsFailed = 0, bytesWritten = 0;
  std::vector<RecentSession> recentSessions;
};

/// Reads a parsed /status.json. Throws "it answers with another schema" when "schema" is not
/// kStatusSchema, "it answers with version N of the status, newer than this kiln knows (M)"
/// when "version" is higher than kStatusVersion, and "its status lacks MEMBER" (or "has a
/// bad MEMBER") when a member that kiln needs is missing or of another type. Members kiln
/// does not know are ignored.
ServerStatus readServerStatus(const JsonValue& json);

/// A server's status with the name it goes by in kiln's texts ("HOST:PORT").
struct NamedStatus {
  std::string server;
  ServerStatus status;
};

/// The statuses as text for a terminal: a table of the servers, one of all writers, one of
/// all readers and one of the recent sessions, each row naming its server. Every text of a
/// server is made visible (control characters as escapes).
std::string statusAsText(const std::vector<NamedStatus>& statuses);
