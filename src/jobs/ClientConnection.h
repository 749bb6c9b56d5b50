// One native client's connection as the interpreter and its jobs talk through it: the socket,
// the buffered input, the reply rules, the protocol version and the offline state.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/InputStream.h"
#include "core/Log.h"
#include "core/String.h"
#include "storage/PauseClient.h"
#include "storage/QueueClient.h"

/// What a job's reporter (`JobReporter`, jobs/Job.h) needs of the client's connection: the
/// lines it sends, the final reply of the running command, the offline state and the waits
/// of the queues (`QueueClient`). `ClientConnection` is the one of a real client.
class ClientLines : public QueueClient {
 public:
  /// The line "<kind> <text>", under the connection's rules (see `ClientConnection`).
  virtual void toClient(const char* kind, const String& text) = 0;
  /// The final success reply "OK <text>" of the running command (printf form).
  virtual void OK(const char* fmt, ...) __attribute__((format(printf, 2, 3))) = 0;
  /// From now on nothing at all is sent.
  virtual void goOffline() = 0;
  virtual bool isOffline() const = 0;
};

/// Owns the accepted descriptor (closed by `close` or the destructor). Every command owes
/// exactly one final reply ("OK" or "ERR"); `expectFinalReply` counts what is owed, so a
/// second final reply to the same command is dropped and logged. Belongs to one thread.
///
/// As `ClientLines` it is what a job's reporter speaks through; as a `QueueClient`, what a
/// waiting queue sees: its number, HINT lines and the wait for the client to cancel; as a
/// `PauseClient`, what the store's pause for a disc being written sees.
class ClientConnection : public ClientLines, public PauseClient {
 public:
  /// Size of the command line buffer; a line holds at most kLineSize - 1 bytes.
  static constexpr int kLineSize = 1024;
  /// Size of the formatting buffer of one reply; a reply text holds at most kReplySize - 1.
  static constexpr int kReplySize = 8192;

  /// A reply that the client does not take in within this many seconds ends what the
  /// connection says (see `send`).
  static constexpr int kSendSeconds = 30;
  /// Test hook: the send deadline in milliseconds instead of kSendSeconds (read by the
  /// daemon's main into its `ServerContext`).
  static constexpr const char* kSendDeadlineVariable = "KilnhostSendMilliseconds";

  /// Records go to `log`; `sendMs` other than the default only in tests.
  ClientConnection(int fd, Log& log, int sendMs = kSendSeconds * 1000)
      : fd_(fd), log_(log), input_(fd), sendMs_(sendMs) {}
  ~ClientConnection() override { close(); }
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
  /// Final success reply "OK <text>" (printf form): sent only when a reply is owed and the
  /// connection is not offline; the text is cut at kReplySize - 1 bytes and before its first
  /// line feed.
  void OK(const char* fmt, ...) override __attribute__((format(printf, 2, 3)));
  /// Final failure reply "ERR <text>", under the same rules as `OK`.
  void ERR(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  /// One informational line "<kind> <text>" (printf form), cut like a final reply. Nothing
  /// is sent offline, nor for kind "CDRECORD" or "MKISOFS" unless that tool's output is
  /// shown.
  void reply(const char* kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  /// The same with a ready text; a text holding a line feed is not sent but logged.
  void toClient(const char* kind, const String& text) override;
  /// A line as it goes to the client: "<kind> <text>\n", the text cut before its first line
  /// feed.
  static std::string wireLine(const char* kind, std::string_view text);

  /// From now on nothing at all is sent: the connection is offline.
  void goOffline() override { quiet_ = true; }
  bool isOffline() const override { return quiet_; }
  /// The number the logs and the queues know the connection by: 1, 2, 3, ... in the order
  /// the interpreters of the process were made.
  void setNumber(int32_t number) { number_ = number; }
  int32_t number() const { return number_; }
  /// The command loop ends once the running command has ended: the client quit, its input
  /// ended, or the greeting refused it.
  void finish() { finished_ = true; }
  bool finished() const { return finished_; }
  /// Whether a reply missed its deadline: the connection went offline then, and it ends
  /// once the command that was running has ended.
  bool stalled() const { return stalled_; }
  /// The protocol version the client announced ("setProtocol"); 1 until it does. It
  /// governs how arguments are decoded and which lines the client is sent.
  int32_t protocol() const { return protocol_; }
  /// From protocol 2 on the client shows the tools' output to its users: the output of
  /// cdrecord and mkisofs is passed on from now on, whatever protocol it announces later.
  void setProtocol(int32_t protocol);
  /// Pass the output of cdrecord and mkisofs on to the client.
  void showCdrecord() { showCdrecord_ = true; }
  void showMkisofs() { showMkisofs_ = true; }
  bool showsCdrecord() const { return showCdrecord_; }
  bool showsMkisofs() const { return showMkisofs_; }

  // QueueClient.
  /// `number`.
  int queueId() const override { return number_; }
  /// A HINT line with `text` (nothing once offline).
  void tellClient(const String& text) override { toClient("HINT", text); }
  /// Waits up to `seconds` for input from the client without reading it; true when some
  /// came (or the stream ended or failed). Offline the client cannot cancel: a plain
  /// sleep, then false.
  bool waitForCancel(int seconds) override;

  // PauseClient.
  /// The INFO line `hints::kWritingPause`.
  void pauseBegins() override;
  /// The HINT `hints::kWritingResumed`, from protocol `kPauseHintProtocol` on (an older
  /// client knows no such line).
  void pauseEnded() override;
  /// Polls the socket for the peer's hang-up (its end of the stream, a reset) without
  /// reading: the client's pending bytes stay where they are. From protocol
  /// `kPauseHintProtocol` on, each wait first sends the HINT `hints::kWritingPaused`.
  bool waitForHangUp(std::chrono::milliseconds wait) override;
  /// The first protocol version sent the HINTs of a pause going on and ending.
  static constexpr int32_t kPauseHintProtocol = 5;

 private:
  void finalReply(const char* kind, const char* fmt, va_list args);
  void line(const char* kind, const char* fmt, va_list args);
  bool silenced(const char* kind) const;
  /// Sends the line "<kind> <text>\n", in as many pieces as the socket takes. A client that
  /// takes in nothing of it for the send deadline does not hold up the job that speaks: the
  /// connection goes offline (the rest of the line is dropped), `stalled` is set and the log
  /// says why at level 1. A client that has gone sends nothing back: the next read ends the
  /// command loop.
  void send(const char* kind, const char* text, size_t length);

  int fd_;
  Log& log_;
  FdInputStream input_;
  int sendMs_;
  int32_t number_ = 0;
  int32_t openCommands_ = 0;
  int32_t protocol_ = 1;
  bool quiet_ = false;
  bool stalled_ = false;
  bool finished_ = false;
  bool showCdrecord_ = false;
  bool showMkisofs_ = false;

  friend class ServerInspector;
};
