// A small WebSocket client for the daemon tests: the opening handshake on a plain TCP
// connection, masked frames out (as a browser sends them), the server's frames in, and the
// command protocol over them (a command line in a text frame, its data in binary frames, the
// reply's lines one text frame each).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "daemon/DaemonProcess.h"

class WebSocketClient {
 public:
  /// One frame from the server; opcode -1 when the connection ended or stayed silent.
  struct Frame {
    int opcode = -1;
    bool fin = true;
    bool masked = false;
    std::string payload;
    /// The code of a close frame, 0 without one.
    int closeCode() const {
      if (opcode != 0x8 || payload.size() < 2) return 0;
      return (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]);
    }
  };

  /// A fresh connection to `daemon` (not upgraded yet).
  explicit WebSocketClient(const DaemonProcess& daemon) : fd_(daemon.rawConnect()) {}
  ~WebSocketClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  int descriptor() const { return fd_; }

  /// The standard handshake request for `host`, with `extraHeaders` (each ending in CRLF).
  static std::string handshake(const std::string& host, const std::string& extraHeaders = "") {
    return "GET /ws HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           extraHeaders + "\r\n";
  }

  /// Sends `request` and reads the answer's header block; frames that came with it stay for
  /// `next`.
  std::string open(const std::string& request) {
    DaemonProcess::sendAll(fd_, request);
    for (;;) {
      const size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string header = buffer_.substr(0, end + 4);
        buffer_.erase(0, end + 4);
        return header;
      }
      if (!fill()) return buffer_;
    }
  }

  /// A masked frame of `opcode` with `payload`, its first byte's flags as given.
  static std::string clientFrame(int opcode, const std::string& payload, bool fin = true,
                                 bool masked = true) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const uint8_t maskBit = masked ? 0x80 : 0;
    const uint64_t length = payload.size();
    if (length < 126) {
      out += static_cast<char>(maskBit | length);
    } else if (length <= 0xFFFF) {
      out += static_cast<char>(maskBit | 126);
      out += static_cast<char>(length >> 8);
      out += static_cast<char>(length & 0xFF);
    } else {
      out += static_cast<char>(maskBit | 127);
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift);
    }
    const char mask[4] = {'\x3a', '\x91', '\x07', '\xc4'};
    if (masked) out.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) {
      out += masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i];
    }
    return out;
  }

  void sendRaw(const std::string& bytes) { DaemonProcess::sendAll(fd_, bytes); }
  void send(int opcode, const std::string& payload, bool fin = true) {
    sendRaw(clientFrame(opcode, payload, fin));
  }

  /// The next frame from the server, waiting at most `wait` for each piece of it.
  Frame next(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    for (;;) {
      Frame frame;
      size_t used = 0;
      if (parse(frame, used)) {
        buffer_.erase(0, used);
        return frame;
      }
      if (!fill(wait)) return {};
    }
  }

  /// Text frames up to and including the first that begins with "OK" or "ERR"; empty when
  /// another frame or the end came first (the last entry then says what came).
  std::vector<std::string> reply() {
    std::vector<std::string> lines;
    for (;;) {
      Frame f = next();
      if (f.opcode != 0x1) {
        lines.push_back("<frame " + std::to_string(f.opcode) + " code " +
                        std::to_string(f.closeCode()) + ">");
        return lines;
      }
      lines.push_back(f.payload);
      if (f.payload.rfind("OK", 0) == 0 || f.payload.rfind("ERR", 0) == 0) return lines;
    }
  }
  /// The greeting's lines, then "setProtocol 5".
  std::vector<std::string> greeting() { return reply(); }
  /// Sends `line` as a text frame and `data` after it in binary frames of `piece` bytes; the
  /// final reply line.
  std::string command(const std::string& line, const std::string& data = "",
                      size_t piece = 256 * 1024) {
    send(0x1, line);
    for (size_t at = 0; at < data.size(); at += piece) send(0x2, data.substr(at, piece));
    lines = reply();
    return lines.empty() ? std::string() : lines.back();
  }

  /// The lines of the last `command`.
  std::vector<std::string> lines;

 private:
  bool fill(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char block[65536];
    const ssize_t n = ::recv(fd_, block, sizeof block, 0);
    if (n <= 0) return false;
    buffer_.append(block, static_cast<size_t>(n));
    return true;
  }

  bool parse(Frame& frame, size_t& used) const {
    if (buffer_.size() < 2) return false;
    const auto byte = [this](size_t i) { return static_cast<uint8_t>(buffer_[i]); };
    frame.fin = (byte(0) & 0x80) != 0;
    frame.opcode = byte(0) & 0x0F;
    frame.masked = (byte(1) & 0x80) != 0;
    uint64_t length = byte(1) & 0x7F;
    size_t at = 2;
    if (length >= 126) {
      const size_t width = length == 126 ? 2 : 8;
      if (buffer_.size() < at + width) return false;
      length = 0;
      for (size_t i = 0; i < width; ++i) length = (length << 8) | byte(at + i);
      at += width;
    }
    if (frame.masked) at += 4;
    if (buffer_.size() < at + length) return false;
    frame.payload = buffer_.substr(at, length);
    used = at + length;
    return true;
  }

  int fd_;
  std::string buffer_;
};
