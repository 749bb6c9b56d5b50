// One native client's connection as the interpreter talks through it: the socket, the
// buffered input, the reply rules and the offline state.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/InputStream.h"
#include "core/String.h"

/// Owns the accepted descriptor (closed by `close` or the destructor). Every command owes
/// exactly one final reply ("OK" or "ERR"); `expectFinalReply` counts what is owed, so a
/// second final reply to the same command is dropped and logged. Belongs to one thread.
class ClientConnection {
 public:
  /// Size of the formatting buffer of one reply; a reply text holds at most kReplySize - 1.
  static constexpr int kReplySize = 8192;

  /// A reply that the client does not take in within this many seconds ends what the
  /// connection says (see `send`).
  static constexpr int kSendSeconds = 30;
  /// Test hook: the send deadline in milliseconds instead of kSendSeconds.
  static constexpr const char* kSendDeadlineVariable = "KilnhostSendMilliseconds";
  /// The send deadline in force (kSendSeconds, or the test hook's value).
  static int sendMilliseconds();

  /// `sendMs` other than the default only in tests.
  explicit ClientConnection(int fd, int sendMs = sendMilliseconds())
      : fd_(fd), input_(fd), sendMs_(sendMs) {}
  ~ClientConnection() { close(); }
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  int descriptor() const { return fd_; }
  /// The client's bytes, buffered.
  FdInputStream& input() { return input_; }
  /// Closes the descriptor once; later calls do nothing.
  void close();

  /// One more command (or the greeting) owes its final reply.
  void expectFinalReply() { ++openCommands_; }
  int32_t openCommands() const { return openCommands_; }
  /// The final reply "<kind> <text>" (printf form): sent only when a reply is owed and the
  /// connection is not offline; the text is cut at kReplySize - 1 bytes and before its first
  /// line feed.
  void finalReply(const char* kind, const char* fmt, va_list args);
  /// One informational line "<kind> <text>" (printf form), cut like a final reply. Nothing
  /// is sent offline, nor for kind "CDRECORD" or "MKISOFS" unless that tool's output is
  /// shown.
  void line(const char* kind, const char* fmt, va_list args);
  /// The same with a ready text; a text holding a line feed is not sent but logged.
  void toClient(const char* kind, const String& text);
  /// A line as it goes to the client: "<kind> <text>\n", the text cut before its first line
  /// feed.
  static std::string wireLine(const char* kind, std::string_view text);

  /// From now on nothing at all is sent: the connection is offline.
  void goOffline() { quiet_ = true; }
  bool isOffline() const { return quiet_; }
  /// The number the logs know the connection by.
  void setNumber(int32_t number) { number_ = number; }
  /// Whether a reply missed its deadline: the connection went offline then, and it ends
  /// once the command that was running has ended.
  bool stalled() const { return stalled_; }
  /// Pass the output of cdrecord and mkisofs on to the client.
  void showCdrecord() { showCdrecord_ = true; }
  void showMkisofs() { showMkisofs_ = true; }
  bool showsCdrecord() const { return showCdrecord_; }
  bool showsMkisofs() const { return showMkisofs_; }

  /// Waits up to `seconds` for input from the client without reading it; true when some
  /// came (or the stream ended or failed). Offline the client cannot cancel: a plain
  /// sleep, then false.
  bool waitForInput(int seconds);

 private:
  bool silenced(const char* kind) const;
  /// Sends the line "<kind> <text>\n", in as many pieces as the socket takes. A client that
  /// takes in nothing of it for the send deadline does not hold up the job that speaks: the
  /// connection goes offline (the rest of the line is dropped), `stalled` is set and the log
  /// says why at level 1. A client that has gone sends nothing back: the next read ends the
  /// command loop.
  void send(const char* kind, const char* text, size_t length);

  int fd_;
  FdInputStream input_;
  int sendMs_;
  int32_t number_ = 0;
  int32_t openCommands_ = 0;
  bool quiet_ = false;
  bool stalled_ = false;
  bool showCdrecord_ = false;
  bool showMkisofs_ = false;

  friend class ServerInspector;
};
