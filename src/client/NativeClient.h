// A client of the server's line-oriented command protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/Channel.h"
#include "client/Reply.h"

/// A connected TCP socket (blocking, close-on-exec) to `host` (name or address) on `port`,
/// trying each of its addresses within `timeoutSeconds` in all (0: no limit). Throws
/// "cannot connect to HOST:PORT", or "no answer from HOST:PORT within N s" when no address
/// answered in time.
int connectSocket(const std::string& host, int port, int timeoutSeconds);

/// One connection to the server's command port. Every command is one line; the server
/// answers with any number of informational lines and exactly one final "OK" or "ERR" line.
/// Failures of the connection throw `Exception`. Belongs to one thread.
class NativeClient {
 public:
  NativeClient() = default;
  ~NativeClient();
  NativeClient(const NativeClient&) = delete;
  NativeClient& operator=(const NativeClient&) = delete;

  /// Connects to `host` (name or address) on `port` (over TLS where Channel::open makes it
  /// so), announces the command protocol with a
  /// "KILN" line so that the server greets at once, and returns the greeting up to its
  /// final reply. An "ERR" greeting (configuration error, too many users) is returned, not
  /// thrown; the server closes such a connection. Throws "cannot connect to HOST:PORT", or
  /// the time-out's message when no address answers in time.
  Reply connect(const std::string& host, int port);
  /// Sends `line` (without its line feed) and collects the reply. Throws on a line that
  /// holds a line feed, when not connected, and when the connection ends before the reply.
  Reply command(std::string_view line);
  /// Sends `line` and then `data` (the bytes an upload command announces), and collects the
  /// reply, which the server sends only after the data.
  Reply command(std::string_view line, std::string_view data);
  /// Sends raw bytes, such as the data that follows a "putFile" line when it is streamed in
  /// pieces; `readReply` then collects the answer. While the server takes no more, the lines
  /// it sends (a pause of the upload) go to the line handler at once and are the next
  /// reply's first lines.
  void sendBytes(std::string_view data);
  /// Reads informational lines up to the next final reply.
  Reply readReply();
  /// Closes the connection; harmless when not connected.
  void close();
  bool isConnected() const { return channel_.isOpen(); }
  /// Whether the connection is over TLS.
  bool isSecure() const { return channel_.secure(); }

  /// Called with each informational line as soon as it arrives, before the final reply
  /// (which still lists the line): a burn's progress can be shown while it runs.
  void setLineHandler(std::function<void(const std::string&)> handler) {
    lineHandler_ = std::move(handler);
  }
  /// Limits each connect, each reply line (from the wait for its first byte to its line
  /// feed) and each send to `seconds`; 0, the default, waits for ever. A time-out closes
  /// the connection and throws "no answer from HOST:PORT within N s".
  void setTimeout(int seconds) { timeoutSeconds_ = seconds; }
  /// While `untimed` says yes when a reply line is awaited, or when a send waits for the
  /// server to take more, that wait has no time-out: the server says nothing while a job
  /// waits for a drive or a disc, or while an upload pauses for a disc being written, for as
  /// long as it takes.
  void setUntimed(std::function<bool()> untimed) { untimed_ = std::move(untimed); }

  /// The longest line, and the most bytes of informational lines in one reply, that are
  /// taken from a server; more closes the connection and throws "the server sent a line
  /// (reply) longer than N bytes".
  static constexpr size_t kMaxLine = 64 * 1024;
  static constexpr size_t kMaxReply = 16 * 1024 * 1024;

  /// Called about every `intervalMs` milliseconds, and after every interrupted wait, while a
  /// reply line is awaited; it may send (a cancel line, say) or throw to give up.
  void setWaitHook(std::function<void()> hook, int intervalMs = 200) {
    waitHook_ = std::move(hook);
    waitIntervalMs_ = intervalMs;
  }

 private:
  std::string readLine();
  /// Appends what one read gives to the input; throws when the server closed.
  void readSome();
  /// Waits until a send can go on, reading what the server says meanwhile.
  void awaitRoom();
  /// Hands the whole informational lines at the start of the input to the line handler and
  /// keeps them for the next reply; stops at a final reply.
  void takeEarlyLines();
  /// Waits until the descriptor is readable (`events` POLLIN) or writable (POLLOUT), until
  /// `deadlineMs` on the monotonic clock (below 0: no limit), calling the wait hook. Returns
  /// the events that came.
  short wait(short events, int64_t deadlineMs);
  /// The deadline of a wait that begins now: below 0 when it has no time-out.
  int64_t deadline(bool timed) const;
  /// Closes the connection, which is out of step now, and throws `message`.
  [[noreturn]] void fail(const std::string& message);

  Channel channel_;
  int timeoutSeconds_ = 0;
  std::string host_;
  int port_ = 0;
  std::string input_;
  size_t scanned_ = 0;  // bytes at the start of input_ known to hold no line feed
  std::vector<std::string> early_;  // informational lines read while sending
  size_t earlyBytes_ = 0;
  std::function<void(const std::string&)> lineHandler_;
  std::function<bool()> untimed_;
  std::function<void()> waitHook_;
  int waitIntervalMs_ = 200;
};
