// The answer to the connections that come in while the connection threads are at their limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Mutex.h"

/// One thread answers every connection handed to it with the refusal greeting and closes it
/// gracefully, many at a time: the sockets are not blocking and one epoll waits for all of
/// them, so a burst of thousands costs no thread and no wait per connection. The answer is
/// sent whole at once as a rule (it fits a fresh socket's send buffer), then the sending
/// side is shut down and what the peer still sends is read and dropped until it closes its
/// side or `kLingerMilliseconds` after the arrival, so that no reset takes the answer with
/// it. Only past a bound of connections held at once (see `boundFor`) is one closed at once.
/// Once a batch is done and nothing is held, the pool's table and the memory freed go back
/// to the system (`returnFreeMemory`).
///
/// `begin`, `refuse` and the destructor are called from one thread (the accept loop's).
class Log;

class RefusalPool {
 public:
  /// A refused connection is closed at the latest this long after it was handed over.
  static constexpr int kLingerMilliseconds = 1000;
  /// Refused connections held at once, at most, however many descriptors are allowed.
  static constexpr size_t kMostHeld = 16384;
  /// Descriptors kept free of refusals: the listening sockets, the status server, the log,
  /// the statistics files, the pool's own...
  static constexpr uint64_t kReservedDescriptors = 256;
  /// ...and for each connection thread: its socket, a job's pipes and files.
  static constexpr uint64_t kDescriptorsPerThread = 8;

  /// Refused connections that may be held at once when the process may open
  /// `descriptorLimit` descriptors and up to `connectionThreads` connection threads run:
  /// what the limit leaves beside the reserve, at most kMostHeld; 0 when the reserve takes it
  /// all.
  static size_t boundFor(uint64_t descriptorLimit, int32_t connectionThreads);

  /// The text every refused connection gets; asked once for each batch of connections.
  using Answer = std::function<std::string()>;
  /// Told of every refused connection as it is closed, with the time it was handed over.
  using Ended = std::function<void(time_t handedOver)>;

  /// Records go to `log`; `lingerMs` other than the default only in tests.
  RefusalPool(Log& log, Answer answer, Ended ended, int lingerMs = kLingerMilliseconds);
  /// Stops the thread and closes every connection it still holds.
  ~RefusalPool();
  RefusalPool(const RefusalPool&) = delete;
  RefusalPool& operator=(const RefusalPool&) = delete;

  /// Starts the pool's thread; 0 or the system's error number (then every connection handed
  /// over is closed at once).
  int begin();
  /// Takes the accepted descriptor `fd`: answered and closed by the pool's thread, or closed
  /// at once when `bound` connections are held already or the thread is not running (then
  /// false).
  bool refuse(int fd, size_t bound);
  /// Connections handed over and not yet closed.
  size_t held() const { return held_.load(); }

 private:
  using Clock = std::chrono::steady_clock;

  /// A connection the thread holds, in the table by its descriptor.
  struct Refused {
    uint64_t serial = 0;  // tells this connection from an earlier one on the same descriptor
    bool open = false;
    bool answered = false;  // the whole answer went out and the sending side is shut down
    size_t sent = 0;
    std::shared_ptr<const std::string> answer;
    time_t handedOver = 0;
  };
  /// The order of the deadlines: the order of arrival, as every connection gets as long.
  struct Deadline {
    Clock::time_point at;
    int fd;
    uint64_t serial;
  };

  void run();
  /// Takes the connections the accept loop handed over; true when the pool is to stop.
  bool takeArrivals();
  void take(int fd, time_t handedOver, const std::shared_ptr<const std::string>& answer);
  /// Sends what is left of the answer; once all of it is out, shuts the sending side down.
  /// False when the connection failed and was closed.
  bool sendAnswer(int fd, Refused& refused);
  /// What epoll told of `fd`.
  void ready(int fd, uint32_t events);
  void close(int fd, Refused& refused);
  /// Closes the connections past their deadline; the milliseconds until the next one, or -1.
  int expire();

  Log& log_;
  Answer answer_;
  Ended ended_;
  int lingerMs_;

  Mutex mutex_;
  std::vector<std::pair<int, time_t>> arrived_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::atomic<size_t> held_{0};
  bool running_ = false;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: connections have arrived, or the pool is to stop
  std::thread thread_;

  // The thread's own.
  std::vector<Refused> table_;
  std::deque<Deadline> deadlines_;
  uint64_t serial_ = 0;
};
