/*
 * Sends systemd its notifications as datagrams from the accept loop. The constructor settles the
 * address, the socket and the wake-up interval once; after that each wake-up builds a status line
 * and passes it and the watchdog's ping through one sending routine. Without a usable socket that
 * routine just reports failure, and the loop keeps its wake-up rhythm.
 */
#include "daemon/Readiness.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "config/Config.h"
#include "core/Log.h"
#include "web/StatusSource.h"

Readiness::Readiness(Log* log) : log_(log) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && *socket != '\0';
  if (!enabled_) return;
  // A path, or a name in the abstract namespace after '@'.
  const size_t length = std::strlen(socket);
  // Strictly shorter than the field, so the zeroed address keeps a terminating zero after a path.
  if ((socket[0] == '/' || socket[0] == '@') && length < sizeof address_.sun_path) {
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, socket, length);
    if (socket[0] == '@') address_.sun_path[0] = '\0';
    // In the abstract namespace every counted byte belongs to the name, so the length must stop at
    // its end: "@name" counts 5 bytes, the leading zero included.
    addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd_ < 0 && log_ != nullptr) {
    log_->log(1, emptyString + "cannot notify systemd at " + socket);
  }
  uint64_t usec = 0;
  if (::sd_watchdog_enabled(0, &usec) > 0 && usec > 0) watchdogUsec_ = usec;
  // Dividing microseconds by 2000 gives half the interval in milliseconds: 3000000 gives 1500,
  // while 30000000 gives 15000 and is cut to 5000. The lower bound keeps a tiny interval from
  // becoming 0.
  wakeMs_ = watchdogUsec_ > 0
                ? static_cast<int>(std::clamp<uint64_t>(watchdogUsec_ / 2000, 1, kStatusRefreshMs))
                : kStatusRefreshMs;
}

Readiness::~Readiness() {
  if (fd_ >= 0) ::close(fd_);
}

bool Readiness::send(const std::string& message) {
  if (fd_ < 0) return false;
  // Never waits for room: the accept loop sends these, and a reader that has stopped must
  // not stop it. Any other failure (systemd restarting, say) changes nothing here either.
  ssize_t n;
  do {
    n = ::sendto(fd_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address_), addressLength_);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    dropping_ = false;
    return true;
  }
  // Logged once per full spell; the next delivery clears the flag.
  if ((errno == EAGAIN || errno == EWOULDBLOCK) && !dropping_) {
    dropping_ = true;
    if (log_ != nullptr) {
      log_->log(1,
                "systemd's notification socket is full: notifications are dropped until "
                "it reads them");
    }
  }
  return false;
}

void Readiness::ready() { send("READY=1"); }

void Readiness::status(const std::string& text) {
  if (!enabled_ || text == lastStatus_) return;
  // A status that was dropped goes out again at the next wake-up.
  if (send("STATUS=" + text)) lastStatus_ = text;
}

void Readiness::watchdog() {
  if (watchdogUsec_ > 0) send("WATCHDOG=1");
}

void Readiness::wakeUp(const StatusSource* source, const Config& config) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // The time is stored only when a wake-up passes, so a steady burst still gets a ping through:
  // with 5000 ms, once 2500 ms have gone by.
  if (lastWakeUp_ && now - *lastWakeUp_ < std::chrono::milliseconds(wakeMs_ / 2)) return;
  lastWakeUp_ = now;
  status(summary(source, config.writerCount(), config.configError()));
  watchdog();
}

std::string Readiness::summary(const StatusSource* source, int writerCount,
                               const std::optional<Exception>& configError) {
  if (configError) {
    std::string text = "configuration error: " + configError->message.str();
    for (char& c : text) {
      // Without the cast, bytes from 0x80 up could count as negative and UTF-8 text would be
      // blanked.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return text;
  }
  int writing = 0;
  for (int i = 0; source != nullptr && i < writerCount; ++i) {
    std::optional<DriveSnapshot> writer = source->writer(i);
    // Relies on the order of the DriveState enumerators: one added between these two counts as
    // writing.
    if (writer && writer->state >= DriveState::Blanking && writer->state <= DriveState::Verifying) {
      ++writing;
    }
  }
  const int queue = source != nullptr ? source->activity().writerQueue : 0;
  return std::to_string(writerCount) + (writerCount == 1 ? " writer, " : " writers, ") +
         std::to_string(writing) + " writing, queue " + std::to_string(queue);
}
