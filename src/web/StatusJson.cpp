// Metrics::statusJson: the status page's facts as JSON (schema "kilnhost-status").
#include <string>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/ProductInfo.h"
#include "web/JsonWriter.h"
#include "web/Metrics.h"
#include "web/Status.h"
#include "web/StatusSource.h"

namespace Metrics {

namespace {

// The holder's user name of "clientUser@peer" (the peer is an address, without '@').
std::string userOf(const std::string& text) {
  const size_t at = text.rfind('@');
  return at == std::string::npos ? text : text.substr(0, at);
}

// Writes the members that writers and readers share into an object the caller has already begun.
// The caller adds its own members afterwards and ends the object.
void drive(JsonWriter& json, int number, const std::string& address, const std::string& device,
           const DriveSnapshot& d, bool showUsers) {
  json.key("number").value(number);
  json.key("address").value(address);
  json.key("device").value(device);
  json.key("state").value(stateName(d.state));
  const std::string user = userOf(d.owner);
  json.key("owner");
  // A free drive shows no owner even if its record still holds a name. The key is written in
  // either case, so a reader of the JSON finds null rather than a missing member.
  if (d.state != DriveState::Free && showUsers && !user.empty()) {
    json.value(user);
  } else {
    json.null();
  }
  json.key("percent").value(d.percent);
}

void reservation(JsonWriter& json, const DriveSnapshot& d, time_t now) {
  json.key("reservationSecondsLeft");
  // A reservation that has run out counts as 0, never as a negative number: with reservedUntil
  // 1000, now 940 gives 60 and now 1010 gives 0. Null means that no timed reservation exists.
  if (d.state == DriveState::Reserved && d.reservedUntil > 0) {
    json.value(static_cast<int64_t>(d.reservedUntil > now ? d.reservedUntil - now : 0));
  } else {
    json.null();
  }
}

// Bounds-checked access for device lists that may be shorter than the address list being walked.
// The pointer leads into the list itself, so it is good only while that list lives unchanged.
template <typename T>
const T* at(const std::vector<T>& list, size_t i) {
  return i < list.size() ? &list[i] : nullptr;
}

}  // namespace

// Without a source the document keeps its shape: the drive arrays are empty, the counters 0 and
// the store null. The facts come from separate calls, so they need not describe the same instant.
std::string statusJson(const Status& status, time_t now) {
  const StatusSource* source = status.source();
  const DeviceTables devices = status.config().devices();
  const bool showUsers = status.config().showUsers();
  const bool dvdSupport = status.config().DVDSupport();
  // Taken once, so that the queues, the connection total and the job totals below agree with each
  // other. The open connections come from a later call and may be slightly newer.
  const ActivitySnapshot activity = source != nullptr ? source->activity() : ActivitySnapshot();

  JsonWriter json;
  json.beginObject();
  json.key("schema").value("kilnhost-status");
  json.key("version").value(1);
  json.key("server").beginObject();
  json.key("name").value(ProductInfo::serverName);
  json.key("version").value(ProductInfo::version);
  json.key("configurationError");
  if (std::optional<Exception> error = status.config().configError()) {
    json.value(error->message.str());
  } else {
    json.null();
  }
  json.endObject();

  json.key("writers").beginArray();
  for (size_t i = 0; source != nullptr && i < devices.writers.size(); ++i) {
    std::optional<DriveSnapshot> d = source->writer(static_cast<int>(i));
    // Skipped before the object is begun, so nothing is left half written. The number stays the
    // configured index: if writer 0 has no record, the first entry carries number 1.
    if (!d) continue;
    const String* device = at(devices.writerRawDevices, i);
    json.beginObject();
    drive(json, static_cast<int>(i), devices.writers[i].str(), device ? device->str() : "", *d,
          showUsers);
    json.key("fifo").value(d->fifo);
    // The size is tested before the element is read, because the inquiry list may be shorter than
    // the writer list; a writer beyond its end reports false.
    json.key("dvd").value(dvdSupport && i < devices.writerInquired.size() &&
                          devices.writerInquired[i]);
    reservation(json, *d, now);
    json.endObject();
  }
  json.endArray();

  json.key("readers").beginArray();
  for (size_t i = 0; source != nullptr && i < devices.readers.size(); ++i) {
    std::optional<DriveSnapshot> d = source->reader(static_cast<int>(i));
    if (!d) continue;
    const String* device = at(devices.readerRawDevices, i);
    json.beginObject();
    drive(json, static_cast<int>(i), devices.readers[i].str(), device ? device->str() : "", *d,
          showUsers);
    reservation(json, *d, now);
    json.endObject();
  }
  json.endArray();

  json.key("queues").beginObject();
  json.key("writers").value(activity.writerQueue);
  json.key("readers").value(activity.readerQueue);
  json.endObject();

  json.key("connections").beginObject();
  json.key("open").value(source != nullptr ? source->liveConnections() : 0);
  json.key("total").value(activity.connectionsTotal);
  json.key("max").value(status.config().maxOpenConnections());
  json.endObject();

  json.key("store");
  if (std::optional<StoreSnapshot> store = source != nullptr ? source->store() : std::nullopt) {
    json.beginObject();
    json.key("sessions").value(store->sessionsTotal);
    // Widened before the multiplication, since the product can exceed an int: 4194304 KB are
    // 4294967296 bytes.
    json.key("bytesUsed").value(int64_t{store->sizeInKBytes} * 1024);
    json.key("bytesLimit").value(int64_t{store->maxSizeInKBytes} * 1024);
    json.endObject();
  } else {
    json.null();
  }

  int64_t jobs = 0;
  int64_t failed = 0;
  for (size_t k = 0; k < ActivitySnapshot::kKinds; ++k) {
    // Failed jobs count in both sums: 5 good and 2 failed jobs give jobs 7 and jobsFailed 2.
    jobs += activity.jobsOk[k] + activity.jobsFailed[k];
    failed += activity.jobsFailed[k];
  }
  json.key("totals").beginObject();
  json.key("jobs").value(jobs);
  json.key("jobsFailed").value(failed);
  json.key("bytesWritten").value(activity.bytesWritten);
  json.endObject();

  json.key("recentSessions").beginArray();
  // The list is returned by value, so the ring's mutex is not held while the JSON is written.
  for (const Status::SessionRecord& r : status.recentSessions()) {
    json.beginObject();
    // "20261221" and "06:33:03" as "2026-12-21T06:33:03"; any other date as it stands.
    std::string end = r.date;
    // The length is tested first, which keeps the three substr calls in range.
    if (end.size() == 8 && end.find_first_not_of("0123456789") == std::string::npos) {
      end = end.substr(0, 4) + "-" + end.substr(4, 2) + "-" + end.substr(6, 2);
    }
    json.key("end").value(end + "T" + r.time);
    json.key("user");
    if (showUsers) {
      json.value(r.user);
    } else {
      json.null();
    }
    json.key("kind").value(r.kind);
    json.key("bytes").value(r.bytes);
    json.key("result").value(r.result);
    json.endObject();
  }
  json.endArray();
  json.endObject();
  return json.text();
}

}  // namespace Metrics
