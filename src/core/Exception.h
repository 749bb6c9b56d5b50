// The one error type of the server. Thrown by value, caught by const reference.
#pragma once

#include "core/String.h"

/// What a caller may tell errors apart by: the conditions a caller handles in a way of its
/// own. Most errors are `Other`: they are reported and not branched on. A caller that
/// handles a case differently asks for its kind, never its text.
enum class ErrorKind {
  Other,
  /// A read or write with a time-out ran out.
  Timeout,
  /// The peer could not be reached at its address.
  CannotConnect,
  /// The peer closed the connection in the middle of an exchange.
  ConnectionClosed,
  /// The user interrupted the program.
  Interrupted,
  /// The peer refused what is over a limit of the session (an upload over its quota).
  OverQuota,
  /// The writer's device could not be opened (busy or gone for a moment): trying again may
  /// help.
  DeviceUnavailable,
  /// The disc in the drive is not of a kind the job can write (a DVD in a CD job, a disc the
  /// writer does not recognise): neither a second try nor a format helps.
  WrongMedium,
  /// The disc has no room for another session: it is closed.
  DiscClosed,
  /// The write stopped before it began because it only fits when it closes the disc: it is
  /// to be done again, closing it.
  MustCloseDisc,
};

/// An error with a user-readable `message` (what is logged and sent to the client after
/// "ERR"), an optional HTML `hint` shown on the configuration error page and the `kind`
/// callers branch on. The message is what users, logs and peers see; no caller compares it.
class Exception {
 public:
  /// printf-style message, cut at 4095 bytes.
  explicit Exception(const char* format, ...) __attribute__((format(printf, 2, 3)));
  /// printf-style message of an error of `kind`.
  Exception(ErrorKind kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
  /// Message taken verbatim (no formatting).
  explicit Exception(const String& text);
  Exception(ErrorKind kind, const String& text);

  /// A failed system call whose message is the printf-style text, ": " and strerror(error).
  static Exception withReason(int error, const char* format, ...)
      __attribute__((format(printf, 2, 3)));

  /// Sets the hint (printf-style, cut at 4095 bytes) and returns this exception.
  Exception& setHint(const char* format, ...) __attribute__((format(printf, 2, 3)));
  Exception& setHintText(const String& text);

  bool is(ErrorKind k) const { return kind == k; }

  String message;
  String hint;
  /// What the error is about, where a caller shows it apart from the message (the name of
  /// an upload the server refused); empty otherwise.
  String context;
  ErrorKind kind = ErrorKind::Other;

 private:
  Exception() = default;
};

/// printf into a std::string of at most `limit` - 1 bytes.
std::string formatLimited(size_t limit, const char* format, va_list args);
std::string formatLimitedF(size_t limit, const char* format, ...) __attribute__((format(printf, 2, 3)));
