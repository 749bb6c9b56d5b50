/*
 * Reports the daemon's state to systemd through sd_notify messages. The constructor settles from
 * the environment whether anything is sent and how often the accept loop should wake; a wake-up
 * then builds the status line and pings the watchdog, unless it follows the last one too closely.
 */
#include "daemon/Readiness.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdlib>

#include "config/Config.h"
#include "web/StatusSource.h"

Readiness::Readiness() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && *socket != '\0';
  if (!enabled_) return;
  uint64_t usec = 0;
  if (::sd_watchdog_enabled(0, &usec) > 0 && usec > 0) watchdogUsec_ = usec;
  // Microseconds divided by 2000 are half the interval in milliseconds: 4,000,000 gives 2000,
  // while 30,000,000 gives 15000 and is cut to 5000. The lower bound keeps a tiny interval from
  // giving 0.
  wakeMs_ = watchdogUsec_ > 0
                ? static_cast<int>(std::clamp<uint64_t>(watchdogUsec_ / 2000, 1, kStatusRefreshMs))
                : kStatusRefreshMs;
}

void Readiness::send(const std::string& message) const {
  // A notification that cannot be delivered (systemd restarting, say) changes nothing here.
  if (enabled_) ::sd_notify(0, message.c_str());
}

void Readiness::ready() { send("READY=1"); }

void Readiness::status(const std::string& text) {
  if (!enabled_ || text == lastStatus_) return;
  lastStatus_ = text;
  send("STATUS=" + text);
}

void Readiness::watchdog() {
  if (watchdogUsec_ > 0) send("WATCHDOG=1");
}

void Readiness::wakeUp(const StatusSource* source, const Config& config) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first wake-up has no predecessor and passes. With a wake interval of 5000, one less than
  // 2500 milliseconds after the last that passed returns here.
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
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return text;
  }
  int writing = 0;
  for (int i = 0; source != nullptr && i < writerCount; ++i) {
    std::optional<DriveSnapshot> writer = source->writer(i);
    // The range test depends on the order of the DriveState values, so a state inserted between
    // these two counts as writing.
    if (writer && writer->state >= DriveState::Blanking && writer->state <= DriveState::Verifying) {
      ++writing;
    }
  }
  const int queue = source != nullptr ? source->activity().writerQueue : 0;
  return std::to_string(writerCount) + (writerCount == 1 ? " writer, " : " writers, ") +
         std::to_string(writing) + " writing, queue " + std::to_string(queue);
}
