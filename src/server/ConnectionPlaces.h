// The places of the admitted native connections, by the address they come from: when they
// are all taken, a silent place of the address that holds the most goes to a newcomer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Mutex.h"

/// Every admitted interpreter holds one place here from its admission to its end. A place is
/// busy while its connection greets or runs a command (a job, a wait in a queue) and idle
/// while it waits for the next command line. When the places are all taken, a newcomer
/// from an address that holds fewer of them is let in by `makeRoom`: the place idle longest
/// of the address holding the most (more than the newcomer's address would with it) is
/// taken back, and its connection is woken by the shut down of its receiving side, to say
/// why and close. A single address may so hold every place while nobody else comes; a
/// setup where every client has one address (all on 127.0.0.1) sees the limit as before.
class ConnectionPlaces {
 public:
  using Clock = std::chrono::steady_clock;

  /// One connection's place. Made by `enter`; leaves the table when destroyed, which must
  /// be before the connection's descriptor is closed.
  class Place {
   public:
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    /// The connection waits for its next command line from now on.
    void idle();
    /// A command line came: false when the place was taken back meanwhile (then `held`
    /// tells how many places the address held at that moment).
    bool busy();
    /// The places of this address, the taken one among them, when it was taken back.
    int32_t held() const { return held_.load(); }

   private:
    friend class ConnectionPlaces;
    enum State : int { kBusy, kIdle, kTakenBack };
    Place(ConnectionPlaces& places, std::string address, int fd)
        : places_(places), address_(std::move(address)), fd_(fd) {}

    ConnectionPlaces& places_;
    const std::string address_;
    const int fd_;
    std::atomic<int> state_{kBusy};
    std::atomic<int64_t> idleSince_{0};
    std::atomic<int32_t> held_{0};
  };

  ConnectionPlaces() = default;
  ConnectionPlaces(const ConnectionPlaces&) = delete;
  ConnectionPlaces& operator=(const ConnectionPlaces&) = delete;

  /// The place of a connection admitted from `address` on the descriptor `fd`, busy.
  std::unique_ptr<Place> enter(const std::string& address, int fd) EXCLUDES(mutex_);
  /// Takes back one idle place for a newcomer from `address`, as the class says; false when
  /// no place may be taken back (the newcomer is refused then).
  bool makeRoom(const std::string& address) EXCLUDES(mutex_);

 private:
  void leave(const Place* place) EXCLUDES(mutex_);

  Mutex mutex_;
  std::vector<Place*> places_ GUARDED_BY(mutex_);
};
