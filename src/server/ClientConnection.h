// One native client's connection as the interpreter talks through it: the socket, the
// buffered input, the reply rules and the offline state.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "core/InputStream.h"
#include "core/String.h"

/// Owns the accepted descriptor (closed by `close` or the destructor). Every command owes
/// exactly one final reply ("OK" or "ERR"); `expectFinalReply` counts what is owed, so a
/// second final reply to the same command is dropped and logged. Belongs to one thread.
class ClientConnection {
 public:
  /// Size of the formatting buffer of one reply; a reply text holds at most kReplySize - 1.
  static constexpr int kReplySize = 8192;

  explicit ClientConnection(int fd) : fd_(fd), input_(fd) {}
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

  /// From now on nothing at all is sent: the connection is offline.
  void goOffline() { quiet_ = true; }
  bool isOffline() const { return quiet_; }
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
  void send(const char* kind, const char* text, size_t length);

  int fd_;
  FdInputStream input_;
  int32_t openCommands_ = 0;
  bool quiet_ = false;
  bool showCdrecord_ = false;
  bool showMkisofs_ = false;

  friend class ServerInspector;
};
