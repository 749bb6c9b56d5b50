// Metrics::exposition: the Prometheus text format.
#include "web/Metrics.h"

#include <cstdio>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "config/Config.h"
#include "core/ProductInfo.h"
#include "web/HTTPResponse.h"
#include "web/Status.h"
#include "web/StatusSource.h"

namespace Metrics {

// The names stand in the order of DriveState's numbers, so a change to that enum must be matched
// here, in the table and in the bound of 8.
const char* stateName(DriveState state) {
  static constexpr const char* kNames[] = {"free",    "reserved", "blanking",  "creating image",
                                           "writing", "fixating", "verifying", "reading"};
  const int number = static_cast<int>(state);
  return number >= 0 && number < 8 ? kNames[number] : "unknown";
}

bool respond(Status& status, const String& uri, HTTPResponse& response) {
  if (uri.equals("/metrics")) {
    response.setBody(String(exposition(status)), kExpositionType);
  } else if (uri.equals("/status.json")) {
    response.setBody(String(statusJson(status, std::time(nullptr))), kJsonType);
  } else {
    return false;
  }
  return true;
}

std::string labelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each character is looked at once, so an added backslash is not escaped again: a"b becomes
  // a\"b.
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The exposition under construction: a metric's HELP and TYPE lines, then its samples.
class Exposition {
 public:
  // Call this once per metric, before its samples: the text format wants all lines of one metric
  // together in one group.
  void family(const char* name, const char* type, const char* help) {
    text += "# HELP ";
    text += name;
    text += ' ';
    text += help;
    text += "\n# TYPE ";
    text += name;
    text += ' ';
    text += type;
    text += '\n';
  }
  // `labels` is already in the form {a="b",...} or empty.
  void sample(const char* name, const std::string& labels, int64_t value) {
    text += name;
    text += labels;
    text += ' ';
    text += std::to_string(value);
    text += '\n';
  }
  // Six significant digits, so 0.37 is written as 0.37. A plain int argument would be ambiguous
  // between this overload and the 64-bit one, which is why callers write int64_t{...}.
  void sample(const char* name, const std::string& labels, double value) {
    char number[32];
    std::snprintf(number, sizeof number, "%.6g", value);
    text += name;
    text += labels;
    text += ' ';
    text += number;
    text += '\n';
  }
  std::string text;
};

// A drive with its state as copied at the start of exposition. `number` counts within the drive's
// own list, so a writer and a reader can both be 0 and only `kind` tells them apart. `kind` points
// to a string literal and needs no freeing.
struct Drive {
  int number;
  std::string address;
  const char* kind;
  DriveSnapshot snapshot;
};

// Leaves the closing brace off so that a caller can add further labels; each caller has to append
// "}" itself.
std::string driveLabels(const Drive& d) {
  return "{drive=\"" + std::to_string(d.number) + "\",address=\"" + labelValue(d.address) +
         "\",kind=\"" + d.kind + "\"";
}

// Turns a state's name into a label value without blanks: "creating image" becomes
// "creating_image".
std::string underscored(const char* name) {
  std::string s = name;
  for (char& c : s) {
    if (c == ' ') c = '_';
  }
  return s;
}

}  // namespace

// Copies the drives' snapshots and the activity first, then writes one metric after another from
// those copies, so all drive metrics of one answer agree with each other. Without a source there
// are no drive samples, but the HELP and TYPE lines still appear.
std::string exposition(const Status& status) {
  const StatusSource* source = status.source();
  std::vector<Drive> drives;
  const std::vector<String> writers = status.config().writers();
  const std::vector<String> readers = status.config().readers();
  if (source != nullptr) {
    for (size_t i = 0; i < writers.size(); ++i) {
      // A position without a snapshot is left out, and the drives after it keep their configured
      // numbers: if writer 0 is missing, the next one is still drive 1.
      if (std::optional<DriveSnapshot> s = source->writer(static_cast<int>(i))) {
        drives.push_back({static_cast<int>(i), writers[i].str(), "writer", *s});
      }
    }
    for (size_t i = 0; i < readers.size(); ++i) {
      if (std::optional<DriveSnapshot> s = source->reader(static_cast<int>(i))) {
        drives.push_back({static_cast<int>(i), readers[i].str(), "reader", *s});
      }
    }
  }
  // Without a source the counters below come from a default-constructed snapshot.
  const ActivitySnapshot activity = source != nullptr ? source->activity() : ActivitySnapshot();

  Exposition out;
  out.family("kilnhost_build_info", "gauge", "The version of the running server (always 1).");
  out.sample("kilnhost_build_info",
             std::string("{version=\"") + labelValue(ProductInfo::version) + "\"}", int64_t{1});
  out.family("kilnhost_configuration_error", "gauge",
             "1 while the configuration is in error (the status page tells why), else 0.");
  out.sample("kilnhost_configuration_error", "", int64_t{status.config().configError() ? 1 : 0});

  out.family("kilnhost_drive_state", "gauge",
             "1 for the state each drive is in, 0 for its other states.");
  using S = DriveState;
  static constexpr DriveState kWriterStates[] = {S::Free,          S::Reserved, S::Blanking,
                                                 S::CreatingImage, S::Writing,  S::Fixating,
                                                 S::Verifying};
  static constexpr DriveState kReaderStates[] = {S::Free, S::Reserved, S::Reading};
  // The drives are gone through again for each metric, because writing all metrics of one drive at
  // a time would break up the groups.
  for (const Drive& d : drives) {
    const bool writer = d.kind[0] == 'w';
    const std::string labels = driveLabels(d);
    // Writes one line per possible state, with 1 for the current one. A writer that is fixating
    // gives seven lines, of which only state="fixating" has the value 1. A state missing from the
    // list passed in would leave the drive with zeros only.
    auto each = [&](const DriveState* states, size_t count) {
      for (size_t k = 0; k < count; ++k) {
        out.sample("kilnhost_drive_state",
                   labels + ",state=\"" + underscored(stateName(states[k])) + "\"}",
                   int64_t{d.snapshot.state == states[k] ? 1 : 0});
      }
    };
    if (writer) {
      each(kWriterStates, std::size(kWriterStates));
    } else {
      each(kReaderStates, std::size(kReaderStates));
    }
  }
  out.family("kilnhost_writer_progress_ratio", "gauge",
             "Progress of each writer's current step, 0 to 1.");
  for (const Drive& d : drives) {
    // Readers are passed over, so this metric has samples for writers only.
    if (d.kind[0] == 'w') {
      // Dividing by 100.0 keeps the fraction: 45 percent becomes 0.45.
      out.sample("kilnhost_writer_progress_ratio", driveLabels(d) + "}",
                 d.snapshot.percent / 100.0);
    }
  }
  out.family("kilnhost_writer_fifo_ratio", "gauge",
             "Fill of each writer's fifo while it writes, 0 to 1.");
  for (const Drive& d : drives) {
    if (d.kind[0] == 'w') {
      out.sample("kilnhost_writer_fifo_ratio", driveLabels(d) + "}", d.snapshot.fifo / 100.0);
    }
  }

  out.family("kilnhost_queue_length", "gauge", "Connections waiting for a writer or a reader.");
  out.sample("kilnhost_queue_length", "{queue=\"writer\"}", int64_t{activity.writerQueue});
  out.sample("kilnhost_queue_length", "{queue=\"reader\"}", int64_t{activity.readerQueue});

  out.family("kilnhost_jobs_total", "counter", "Jobs finished since start, by kind and result.");
  for (int k = 0; k < ActivitySnapshot::kKinds; ++k) {
    // The label set is left open after result= and completed by the two samples below. Both
    // results are written for each kind even when a count is zero, so a series does not first
    // appear with its first failure.
    const std::string kind = std::string("{kind=\"") + kJobKindNames[k] + "\",result=";
    out.sample("kilnhost_jobs_total", kind + "\"ok\"}", activity.jobsOk[static_cast<size_t>(k)]);
    out.sample("kilnhost_jobs_total", kind + "\"failed\"}",
               activity.jobsFailed[static_cast<size_t>(k)]);
  }
  out.family("kilnhost_written_bytes_total", "counter", "Bytes written to discs since start.");
  out.sample("kilnhost_written_bytes_total", "", activity.bytesWritten);
  out.family("kilnhost_writing_seconds_total", "counter",
             "Seconds of the jobs' last write runs since start.");
  out.sample("kilnhost_writing_seconds_total", "", activity.writingSeconds);
  out.family("kilnhost_catalogue_failures_total", "counter",
             "Discs written since start that could not be put in the catalogue.");
  out.sample("kilnhost_catalogue_failures_total", "", activity.catalogueFailures);

  // Without a store these three metrics are missing altogether, instead of showing a size of 0
  // that would look like an empty store.
  if (std::optional<StoreSnapshot> store = source != nullptr ? source->store() : std::nullopt) {
    out.family("kilnhost_spool_used_bytes", "gauge", "Bytes the spool store holds.");
    // Widened before the multiplication: 4194304 KB are 4294967296 bytes, more than 32 bits can
    // hold.
    out.sample("kilnhost_spool_used_bytes", "", int64_t{store->sizeInKBytes} * 1024);
    out.family("kilnhost_spool_limit_bytes", "gauge", "Most bytes the spool store may hold.");
    out.sample("kilnhost_spool_limit_bytes", "", int64_t{store->maxSizeInKBytes} * 1024);
    out.family("kilnhost_spool_sessions", "gauge", "Projects in the spool store.");
    out.sample("kilnhost_spool_sessions", "", int64_t{store->sessionsTotal});
  }

  out.family("kilnhost_connections_open", "gauge", "Client connections open now.");
  // Asked from the source at this point, not taken from the activity copied earlier, so it may be
  // slightly newer than the totals around it. Without a source it is 0.
  out.sample("kilnhost_connections_open", "",
             int64_t{source != nullptr ? source->liveConnections() : 0});
  out.family("kilnhost_connections_total", "counter", "Client connections since start.");
  out.sample("kilnhost_connections_total", "", activity.connectionsTotal);
  out.family("kilnhost_upload_received_bytes_total", "counter",
             "Bytes of uploads received, over the connections that ended since start.");
  out.sample("kilnhost_upload_received_bytes_total", "", activity.uploadBytes);
  return out.text;
}

}  // namespace Metrics
