// The pump between a browser client's WebSocket and the command interpreter that serves it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/WebSocket.h"

class Log;

/// Carries one WebSocket connection to an interpreter running on the other end of a socket
/// pair, and back. The client's text frames go to the interpreter as command lines (a text
/// message that does not end in a line feed gets one), its binary frames as they are; each
/// line of the interpreter goes out as one text frame without its line feed, or as a binary
/// frame when it is not UTF-8. Pings are answered with pongs.
///
/// Nothing is read from the client while bytes for the interpreter wait to be taken, and
/// nothing from the interpreter while kOutgoingLimit bytes wait for the client: each side
/// goes as fast as the other takes, and neither a file nor a burn's output is held whole.
///
/// When the interpreter ends, the client gets close 1000; a frame the codec refuses gets
/// close with its code (1002, 1007, 1009). Either way, and when the client closes or
/// leaves, the interpreter's end is closed at once, so that it ends as a native client's
/// interpreter does when its connection goes: a job that is writing a disc goes on offline.
/// The bridge waits kClosingMilliseconds at most for the client to take the last bytes and
/// answer the close, then closes the connection. Belongs to one thread.
class WebSocketBridge {
 public:
  /// Bytes for the client held before the interpreter is read again.
  static constexpr size_t kOutgoingLimit = 256 * 1024;
  /// The longest wait for the closing handshake.
  static constexpr int kClosingMilliseconds = 2000;

  /// Takes `client` (the browser's connection, after the 101) and `interpreter` (the socket
  /// pair's end the interpreter does not use); both are closed by `run`. `pending` is what
  /// the client sent after its handshake and was read already. Records go to `log`.
  WebSocketBridge(int client, int interpreter, std::string pending, Log& log);
  ~WebSocketBridge();
  WebSocketBridge(const WebSocketBridge&) = delete;
  WebSocketBridge& operator=(const WebSocketBridge&) = delete;

  /// Pumps until the connection has ended; closes both descriptors.
  void run();

 private:
  /// Takes the complete frames read from the client while the interpreter has taken all
  /// that was given to it.
  void parseFrames();
  /// A ping, pong or close.
  void handleControl(const WebSocket::Frame& frame);
  /// A text, binary or continuation frame with its unmasked `payload`.
  void handleData(bool fin, uint8_t opcode, std::string_view payload);
  /// Sends close `code` and ends the interpreter's side.
  void beginClose(uint16_t code);
  /// Turns the interpreter's bytes into frames for the client, line by line.
  void takeLines(std::string_view bytes);
  void queueLine(std::string_view line);
  void closeInterpreter();
  /// One pass of poll and the reads and writes it allows; false once the connection is done.
  bool step();

  int client_;
  int interpreter_;
  Log& log_;
  std::string in_;
  size_t inAt_ = 0;
  // A text message's lines as they go to the interpreter.
  std::string text_;
  // What the interpreter has yet to take: in `text_`, or a binary payload in `in_`.
  std::string_view giving_;
  std::string out_;
  size_t outAt_ = 0;
  std::string line_;
  WebSocket::MessageOrder order_;
  // Whether the current message is text, and the last byte of it given to the interpreter
  // (0: none yet), for its line feed.
  bool textMessage_ = false;
  char lastText_ = 0;
  bool interpreterOpen_ = true;
  bool clientEnded_ = false;
  bool closeSent_ = false;
  bool closeReceived_ = false;
  std::chrono::steady_clock::time_point closingDeadline_;
};
