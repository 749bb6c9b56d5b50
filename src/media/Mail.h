// One mail through the system's "mail" program, run directly (no shell).
#pragma once

#include <string>

#include "core/String.h"

class Log;

/// Sends mails with the "mail" program found along PATH.
class Mail {
 public:
  /// Seconds the mail program may stay silent before it counts as failed.
  static constexpr int kTimeoutSeconds = 120;

  /// Runs "mail -s <subject> <address>" with `body` on its standard input and waits for it
  /// (a program silent for `timeoutSeconds` is terminated). True when the whole body was
  /// taken and the program ended with status 0. The address goes in as one argument: the
  /// callers make sure that it cannot be read as an option. What goes wrong is logged to
  /// `log`.
  static bool send(Log& log, const String& subject, const String& address, const std::string& body,
                   int timeoutSeconds = kTimeoutSeconds);
};
