// The status for machines: the Prometheus text exposition ("/metrics") and the status page's
// facts as JSON ("/status.json"). Both read the same snapshots as the status page and never
// wait for a job.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "core/DriveState.h"

class HTTPResponse;
class Status;
class String;

namespace Metrics {

/// Content type of `exposition`.
inline constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
/// Content type of `statusJson`.
inline constexpr const char* kJsonType = "application/json; charset=utf-8";

/// Every metric of the daemon in the text format 0.0.4: HELP and TYPE lines, `kilnhost_`
/// names in base units, one series per drive and state.
std::string exposition(const Status& status);
/// `text` as a label value: '\\', '"' and the line feed escaped.
std::string labelValue(std::string_view text);

/// The status as the JSON object of schema "kilnhost-status", version 1, at `now`.
std::string statusJson(const Status& status, time_t now);

/// For "/metrics" and "/status.json" (exactly), sets `response` to the answer from
/// `status` and returns true; false for any other path.
bool respond(Status& status, const String& uri, HTTPResponse& response);

/// The drive state's name as the status page shows it in English ("creating image");
/// "unknown" for a number outside 0 to 7.
const char* stateName(DriveState state);

}  // namespace Metrics
