#include "server/ConnectionPlaces.h"

#include <sys/socket.h>

#include <algorithm>
#include <map>

namespace {

int64_t nowTicks() { return ConnectionPlaces::Clock::now().time_since_epoch().count(); }

}  // namespace

ConnectionPlaces::Place::~Place() { places_.leave(this); }

void ConnectionPlaces::Place::idle() {
  idleSince_.store(nowTicks());
  int expected = kBusy;
  state_.compare_exchange_strong(expected, kIdle);
}

bool ConnectionPlaces::Place::busy() {
  int expected = kIdle;
  if (state_.compare_exchange_strong(expected, kBusy)) return true;
  return expected != kTakenBack;
}

std::unique_ptr<ConnectionPlaces::Place> ConnectionPlaces::enter(const std::string& address,
                                                                 int fd) {
  std::unique_ptr<Place> place(new Place(*this, address, fd));
  MutexLock lock(mutex_);
  places_.push_back(place.get());
  return place;
}

void ConnectionPlaces::leave(const Place* place) {
  MutexLock lock(mutex_);
  places_.erase(std::remove(places_.begin(), places_.end(), place), places_.end());
}

bool ConnectionPlaces::makeRoom(const std::string& address) {
  MutexLock lock(mutex_);
  // Places taken back already are as good as gone: their connections are on their way out.
  std::map<std::string, int32_t> held;
  for (const Place* place : places_) {
    if (place->state_.load() != Place::kTakenBack) ++held[place->address_];
  }
  const int32_t newcomers = held[address] + 1;
  // The idle place to take back: of the address holding the most, the one idle longest.
  Place* chosen = nullptr;
  int32_t most = newcomers;
  for (Place* place : places_) {
    if (place->address_ == address || place->state_.load() != Place::kIdle) continue;
    const int32_t count = held[place->address_];
    if (count < most || count <= newcomers) continue;
    if (chosen == nullptr || count > most || place->idleSince_.load() < chosen->idleSince_.load()) {
      chosen = place;
      most = count;
    }
  }
  if (chosen == nullptr) return false;
  chosen->held_.store(most);
  int expected = Place::kIdle;
  // It may have read a command line just now: then it keeps its place and the newcomer waits
  // for no one; it is refused as it would have been.
  if (!chosen->state_.compare_exchange_strong(expected, Place::kTakenBack)) return false;
  // Its thread waits for input: the end of its input wakes it. What it sends still goes out.
  ::shutdown(chosen->fd_, SHUT_RD);
  return true;
}
