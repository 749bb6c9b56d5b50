/*
 * Answers refused connections on one thread, so that the caller of refuse() never waits for a slow
 * peer. Descriptors pass through a locked list and an eventfd to that thread, which sends the
 * answer, ends its sending side and drops what the peer sends until the peer closes or the
 * deadline passes. The table indexed by descriptor and the deadlines belong to the thread alone
 * while it runs, and need no lock. begin() must succeed before refuse() holds anything.
 */
#include "daemon/RefusalPool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

#include "core/Exception.h"
#include "core/Log.h"
#include "daemon/Memory.h"

namespace {

// Events taken from epoll at one call.
constexpr int kEventsAtOnce = 256;

}  // namespace

size_t RefusalPool::boundFor(uint64_t descriptorLimit, int32_t connectionThreads) {
  const uint64_t threads = connectionThreads > 0 ? static_cast<uint64_t>(connectionThreads) : 0;
  // Both terms are small: no overflow, whatever the limit.
  const uint64_t reserve = kReservedDescriptors + kDescriptorsPerThread * threads;
  // Tested before the subtraction below, which is unsigned and would wrap to a huge bound.
  if (descriptorLimit <= reserve) return 0;
  return static_cast<size_t>(std::min<uint64_t>(descriptorLimit - reserve, kMostHeld));
}

RefusalPool::RefusalPool(Log& log, Answer answer, Ended ended, int lingerMs)
    : log_(log), answer_(std::move(answer)), ended_(std::move(ended)), lingerMs_(lingerMs) {}

// The thread is stopped and joined first; only then may its table and the descriptors it waits on
// be closed from here.
RefusalPool::~RefusalPool() {
  if (running_) {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    const uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  MutexLock lock(mutex_);
  // These were handed over but not yet taken by the thread, so the table does not know them.
  for (const auto& [fd, handedOver] : arrived_) ::close(fd);
  arrived_.clear();
  for (size_t fd = 0; fd < table_.size(); ++fd) {
    if (table_[fd].open) ::close(static_cast<int>(fd));
  }
  if (wake_ >= 0) ::close(wake_);
  if (epoll_ >= 0) ::close(epoll_);
}

// Returns 0 or an errno value. After a failure running_ stays false, so refuse() closes what it
// gets, and the destructor closes whatever was opened here.
int RefusalPool::begin() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) return errno;
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return errno;
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = wake_;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake) != 0) return errno;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  running_ = true;
  return 0;
}

// Takes ownership of the descriptor in both cases: false means that it was closed at once, without
// an answer.
bool RefusalPool::refuse(int fd, size_t bound) {
  if (!running_ || held_.load() >= bound) {
    ::close(fd);
    return false;
  }
  // Counted before the hand-over, since the thread may close the connection and count it out as
  // soon as it is in the list.
  ++held_;
  bool wasEmpty;
  {
    MutexLock lock(mutex_);
    wasEmpty = arrived_.empty();
    arrived_.emplace_back(fd, std::time(nullptr));
  }
  // The thread takes all that has arrived at each wake-up: one is enough for a batch.
  if (wasEmpty) {
    const uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  return true;
}

void RefusalPool::run() {
  epoll_event events[kEventsAtOnce];
  for (;;) {
    // Expiry runs before each wait because it also yields the timeout: the time to the next
    // deadline.
    const int timeout = expire();
    const int n = ::epoll_wait(epoll_, events, kEventsAtOnce, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_.log(1, emptyString + "refusals: epoll_wait: " + std::strerror(errno));
      ::usleep(100 * 1000);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake_) {
        if (takeArrivals()) return;
      } else {
        ready(events[i].data.fd, events[i].events);
      }
    }
  }
}

bool RefusalPool::takeArrivals() {
  uint64_t count;
  // The eventfd is reset before the list is taken. The other way round, the signal of a descriptor
  // added in between could be swallowed, and later ones would not signal because the list is no
  // longer empty.
  while (::read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
  }
  std::vector<std::pair<int, time_t>> arrived;
  {
    MutexLock lock(mutex_);
    if (stopping_) return true;
    arrived.swap(arrived_);
  }
  if (arrived.empty()) return false;
  std::shared_ptr<const std::string> answer;
  try {
    // One text is built for the whole batch and shared; it is freed when the last connection using
    // it lets go.
    answer = std::make_shared<const std::string>(answer_());
  } catch (const Exception& e) {
    log_.log(1, emptyString + "Exception: " + e.message);
  } catch (const std::exception& e) {
    log_.log(1, emptyString + "Catched: " + e.what());
  }
  for (const auto& [fd, handedOver] : arrived) {
    if (answer) {
      take(fd, handedOver, answer);
    } else {
      ::close(fd);
      --held_;
    }
  }
  return false;
}

void RefusalPool::take(int fd, time_t handedOver,
                       const std::shared_ptr<const std::string>& answer) {
  // Growing the table may move its entries, so no reference to one may be kept across this call.
  if (static_cast<size_t>(fd) >= table_.size()) table_.resize(static_cast<size_t>(fd) + 1);
  Refused& refused = table_[static_cast<size_t>(fd)];
  refused = Refused{++serial_, true, false, 0, answer, handedOver};
  // The same linger time is added for each connection, so the queue is ordered by time and its
  // front is the next to expire.
  deadlines_.push_back({Clock::now() + std::chrono::milliseconds(lingerMs_), fd, refused.serial});
  if (!sendAnswer(fd, refused)) return;
  // Level-triggered: what the peer sent ahead (a "KILN" line) is read at the next wait.
  epoll_event watch{};
  watch.events = EPOLLIN | EPOLLRDHUP;
  if (!refused.answered) watch.events |= EPOLLOUT;
  watch.data.fd = fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &watch) != 0) {
    log_.log(1, emptyString + "refusals: epoll_ctl: " + std::strerror(errno));
    close(fd, refused);
  }
}

// True means that the connection is still open, with the answer complete or partly sent; false
// means that it has been closed and must not be touched again.
bool RefusalPool::sendAnswer(int fd, Refused& refused) {
  const std::string& text = *refused.answer;
  while (refused.sent < text.size()) {
    const ssize_t n = ::send(fd, text.data() + refused.sent, text.size() - refused.sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      refused.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The position is kept for the next writable event: if 3000 of 5000 bytes were accepted,
    // sending resumes at 3000.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // The peer is gone.
    close(fd, refused);
    return false;
  }
  ::shutdown(fd, SHUT_WR);
  refused.answered = true;
  refused.answer.reset();
  return true;
}

void RefusalPool::ready(int fd, uint32_t events) {
  if (fd < 0 || static_cast<size_t>(fd) >= table_.size()) return;
  Refused& refused = table_[static_cast<size_t>(fd)];
  // The entry may have been closed since the event was reported.
  if (!refused.open) return;
  if ((events & EPOLLOUT) != 0 && !refused.answered) {
    if (!sendAnswer(fd, refused)) return;
    if (refused.answered) {
      // Without dropping EPOLLOUT the socket, still writable, would wake the loop again and again.
      epoll_event watch{};
      watch.events = EPOLLIN | EPOLLRDHUP;
      watch.data.fd = fd;
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &watch);
    }
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;
  // What the peer sends is dropped; one read per event, so that a peer that floods does
  // not hold up the others.
  char sink[16384];
  const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
  if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))) return;
  // The peer has ended its side (it has the answer, or it gave up) or the connection failed.
  close(fd, refused);
}

void RefusalPool::close(int fd, Refused& refused) {
  ::close(fd);
  // The deadline stays queued after an early close; this flag and the serial make expire() pass
  // over it.
  refused.open = false;
  refused.answer.reset();
  --held_;
  if (!ended_) return;
  try {
    ended_(refused.handedOver);
  } catch (const Exception& e) {
    log_.log(1, emptyString + "Exception: " + e.message);
  } catch (const std::exception& e) {
    log_.log(1, emptyString + "Catched: " + e.what());
  }
}

int RefusalPool::expire() {
  const Clock::time_point now = Clock::now();
  while (!deadlines_.empty() && deadlines_.front().at <= now) {
    const Deadline due = deadlines_.front();
    deadlines_.pop_front();
    Refused& refused = table_[static_cast<size_t>(due.fd)];
    // A descriptor number can be reused before its old deadline is due. If 9 was closed as serial
    // 4 and now holds serial 7, the deadline of serial 4 leaves it alone.
    if (refused.open && refused.serial == due.serial) close(due.fd, refused);
  }
  if (deadlines_.empty()) {
    // Nothing held: the table of a burst goes back to the system.
    if (table_.capacity() > 0) {
      // Each open entry has a queued deadline, so an empty queue means that none is open. Swapping
      // releases the capacity, which clear() would keep.
      std::vector<Refused>().swap(table_);
      std::deque<Deadline>().swap(deadlines_);
      returnFreeMemory();
    }
    return -1;
  }
  // Rounded up: 0.4 milliseconds left becomes 1, where 0 would make the loop spin until the
  // deadline.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadlines_.front().at - now).count();
  return static_cast<int>(std::max<int64_t>(left, 0));
}
