// A client of the server's line-oriented command protocol.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "client/Reply.h"

/// One connection to the server's command port. Every command is one line; the server
/// answers with any number of informational lines and exactly one final "OK" or "ERR" line.
/// Failures of the connection throw `Exception`. Belongs to one thread.
class NativeClient {
 public:
  NativeClient() = default;
  ~NativeClient();
  NativeClient(const NativeClient&) = delete;
  NativeClient& operator=(const NativeClient&) = delete;

  /// Connects to `host` (name or address) on `port`, announces the command protocol with a
  /// "KILN" line so that the server greets at once, and returns the greeting up to its
  /// final reply. An "ERR" greeting (configuration error, too many users) is returned, not
  /// thrown; the server closes such a connection. Throws "cannot connect to HOST:PORT".
  Reply connect(const std::string& host, int port);
  /// Sends `line` (without its line feed) and collects the reply. Throws on a line that
  /// holds a line feed, when not connected, and when the connection ends before the reply.
  Reply command(std::string_view line);
  /// Sends `line` and then `data` (the bytes an upload command announces), and collects the
  /// reply, which the server sends only after the data.
  Reply command(std::string_view line, std::string_view data);
  /// Sends raw bytes, such as the data that follows a "putFile" line when it is streamed in
  /// pieces; `readReply` then collects the answer.
  void sendBytes(std::string_view data);
  /// Reads informational lines up to the next final reply.
  Reply readReply();
  /// Closes the connection; harmless when not connected.
  void close();
  bool isConnected() const { return fd_ >= 0; }

  /// Called with each informational line as soon as it arrives, before the final reply
  /// (which still lists the line): a burn's progress can be shown while it runs.
  void setLineHandler(std::function<void(const std::string&)> handler) {
    lineHandler_ = std::move(handler);
  }
  /// Limits each wait for a reply line to `seconds` (0, the default, waits for ever: a
  /// burn or a wait for a writer can take many minutes). A time-out throws "timeout".
  void setTimeout(int seconds) { timeoutSeconds_ = seconds; }

 private:
  std::string readLine();

  int fd_ = -1;
  int timeoutSeconds_ = 0;
  std::function<void(const std::string&)> lineHandler_;
  std::string input_;
};
