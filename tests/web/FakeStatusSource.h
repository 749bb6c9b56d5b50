// The daemon's live facts as a web test sets them.
#pragma once

#include <ctime>
#include <map>
#include <optional>

#include "web/StatusSource.h"

namespace webtest {

// Drive records and counters as a test sets them.
class FakeSource : public StatusSource {
 public:
  std::optional<DriveSnapshot> writer(int index) const override { return find(writers, index); }
  std::optional<DriveSnapshot> reader(int index) const override { return find(readers, index); }
  int liveConnections() const override { return connections; }
  std::optional<StoreSnapshot> store() const override { return storeSnapshot; }
  void initServer() override {
    ++initCalls;
    storeSnapshot = StoreSnapshot{3, 1, 5 * 1024, 1600 * 1024};
  }

  std::map<int, DriveSnapshot> writers;
  std::map<int, DriveSnapshot> readers;
  int connections = 0;
  std::optional<StoreSnapshot> storeSnapshot;
  int initCalls = 0;

 private:
  static std::optional<DriveSnapshot> find(const std::map<int, DriveSnapshot>& m, int i) {
    auto it = m.find(i);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
};

// A drive's record in `state`.
inline DriveSnapshot drive(DriveState state, int percent = 0, time_t until = 0,
                           const char* owner = "") {
  DriveSnapshot d;
  d.state = state;
  d.percent = percent;
  d.reservedUntil = until;
  d.owner = owner;
  return d;
}

}  // namespace webtest
