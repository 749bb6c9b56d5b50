#include "daemon/WebSocketBridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/Log.h"
#include "core/String.h"

namespace {

constexpr size_t kReadSize = 64 * 1024;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

WebSocketBridge::WebSocketBridge(int client, int interpreter, std::string pending, Log& log)
    : client_(client), interpreter_(interpreter), log_(log), in_(std::move(pending)) {}

WebSocketBridge::~WebSocketBridge() {
  closeInterpreter();
  if (client_ >= 0) ::close(client_);
}

void WebSocketBridge::run() {
  while (step()) {
  }
  closeInterpreter();
  // A close that leaves unread bytes behind resets the connection, and the reset may take
  // the last frames with it: the client's rest is read and dropped until it closes its side.
  ::shutdown(client_, SHUT_WR);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kClosingMilliseconds);
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{client_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    char buffer[kReadSize];
    const ssize_t n = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && !wouldBlock(errno))) break;
  }
  ::close(client_);
  client_ = -1;
}

void WebSocketBridge::closeInterpreter() {
  if (interpreter_ < 0) return;
  ::close(interpreter_);
  interpreter_ = -1;
  interpreterOpen_ = false;
}

void WebSocketBridge::beginClose(uint16_t code) {
  if (closeSent_) return;
  log_.log(2, emptyString + "WebSocket closed with " + static_cast<int>(code));
  out_ += WebSocket::closeFrame(code);
  closeSent_ = true;
  closingDeadline_ =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kClosingMilliseconds);
  // Nothing more goes to the interpreter, and what it still says has no frame to go in.
  closeInterpreter();
  toInterpreter_.clear();
  toInterpreterAt_ = 0;
}

void WebSocketBridge::parseFrames() {
  while (!closeSent_ && toInterpreterAt_ == toInterpreter_.size() && inAt_ < in_.size()) {
    WebSocket::Frame frame;
    const WebSocket::Parsed parsed =
        WebSocket::parseFrame(std::string_view(in_).substr(inAt_), frame);
    if (parsed.state == WebSocket::Parsed::kIncomplete) break;
    if (parsed.state == WebSocket::Parsed::kError) {
      beginClose(parsed.error);
      break;
    }
    inAt_ += parsed.consumed;
    handleFrame(frame);
  }
  if (inAt_ == in_.size()) {
    in_.clear();
    inAt_ = 0;
  } else if (inAt_ > kReadSize) {
    in_.erase(0, inAt_);
    inAt_ = 0;
  }
}

void WebSocketBridge::handleFrame(WebSocket::Frame& frame) {
  if (const uint16_t code = order_.accept(frame); code != 0) {
    beginClose(code);
    return;
  }
  switch (frame.opcode) {
    case WebSocket::kPing:
      out_ += WebSocket::serverFrame(WebSocket::kPong, frame.payload);
      return;
    case WebSocket::kPong:
      return;
    case WebSocket::kClose: {
      closeReceived_ = true;
      uint16_t code = WebSocket::kNormal;
      if (frame.payload.size() >= 2) {
        code = static_cast<uint16_t>((static_cast<uint8_t>(frame.payload[0]) << 8) |
                                     static_cast<uint8_t>(frame.payload[1]));
      }
      beginClose(code);
      return;
    }
    default:
      break;
  }
  if (frame.opcode == WebSocket::kText) {
    textMessage_ = true;
    lastText_ = 0;
  } else if (frame.opcode == WebSocket::kBinary) {
    textMessage_ = false;
  }
  if (!interpreterOpen_) return;
  toInterpreter_ = std::move(frame.payload);
  toInterpreterAt_ = 0;
  if (!textMessage_) return;
  if (!toInterpreter_.empty()) lastText_ = toInterpreter_.back();
  // Command lines end in a line feed; an empty message holds none.
  if (frame.fin && lastText_ != 0 && lastText_ != '\n') toInterpreter_ += '\n';
}

void WebSocketBridge::queueLine(std::string_view line) {
  out_ +=
      WebSocket::serverFrame(WebSocket::isUtf8(line) ? WebSocket::kText : WebSocket::kBinary, line);
}

void WebSocketBridge::takeLines(std::string_view bytes) {
  for (;;) {
    const size_t end = bytes.find('\n');
    if (end == std::string_view::npos) break;
    if (line_.empty()) {
      queueLine(bytes.substr(0, end));
    } else {
      line_.append(bytes.substr(0, end));
      queueLine(line_);
      line_.clear();
    }
    bytes.remove_prefix(end + 1);
  }
  line_.append(bytes);
}

bool WebSocketBridge::step() {
  if (clientEnded_ && !closeSent_) return false;
  parseFrames();
  if (!interpreterOpen_ && !closeSent_) {
    // The interpreter has ended: its last words, then the close.
    if (!line_.empty()) queueLine(line_);
    line_.clear();
    beginClose(WebSocket::kNormal);
  }
  const bool sending = outAt_ < out_.size();
  if (closeSent_ && !sending && (closeReceived_ || clientEnded_)) return false;

  int timeout = -1;
  if (closeSent_) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        closingDeadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    timeout = static_cast<int>(left.count());
  }
  pollfd fds[2] = {{client_, 0, 0}, {interpreter_, 0, 0}};
  const bool giving = toInterpreterAt_ < toInterpreter_.size();
  // Frames are read on while the interpreter has taken what came before; after the close
  // only to find the client's answer.
  if (!clientEnded_ && (closeSent_ || !giving)) fds[0].events |= POLLIN;
  if (sending) fds[0].events |= POLLOUT;
  if (interpreterOpen_) {
    if (out_.size() - outAt_ < kOutgoingLimit) fds[1].events |= POLLIN;
    if (giving) fds[1].events |= POLLOUT;
  } else {
    fds[1].fd = -1;
  }
  const int rc = ::poll(fds, 2, timeout);
  if (rc < 0) {
    if (errno == EINTR) return true;
    log_.log(1, emptyString + "WebSocket poll: error " + errno);
    return false;
  }

  if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (fds[0].events & POLLIN) != 0) {
    char buffer[kReadSize];
    const ssize_t n = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      if (closeSent_) {
        // Only the client's close matters now; its other frames are dropped.
        in_.append(buffer, static_cast<size_t>(n));
        WebSocket::Frame frame;
        for (;;) {
          const WebSocket::Parsed parsed =
              WebSocket::parseFrame(std::string_view(in_).substr(inAt_), frame);
          if (parsed.state != WebSocket::Parsed::kFrame) {
            if (parsed.state == WebSocket::Parsed::kError) clientEnded_ = true;
            break;
          }
          inAt_ += parsed.consumed;
          if (frame.opcode == WebSocket::kClose) closeReceived_ = true;
        }
        in_.erase(0, inAt_);
        inAt_ = 0;
      } else {
        in_.append(buffer, static_cast<size_t>(n));
      }
    } else if (n == 0 || !wouldBlock(errno)) {
      if (!closeSent_) log_.log(2, "WebSocket: the client left without a close");
      clientEnded_ = true;
      closeInterpreter();
      return true;
    }
  }
  if ((fds[0].revents & POLLOUT) != 0 || ((fds[0].revents & (POLLHUP | POLLERR)) != 0 && sending)) {
    const ssize_t n =
        ::send(client_, out_.data() + outAt_, out_.size() - outAt_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      outAt_ += static_cast<size_t>(n);
      if (outAt_ == out_.size()) {
        out_.clear();
        outAt_ = 0;
      }
    } else if (n < 0 && !wouldBlock(errno)) {
      clientEnded_ = true;
      closeInterpreter();
      out_.clear();
      outAt_ = 0;
      return !closeSent_ ? false : true;
    }
  }
  if (interpreterOpen_ && (fds[1].revents & POLLOUT) != 0) {
    const ssize_t n = ::send(interpreter_, toInterpreter_.data() + toInterpreterAt_,
                             toInterpreter_.size() - toInterpreterAt_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      toInterpreterAt_ += static_cast<size_t>(n);
      if (toInterpreterAt_ == toInterpreter_.size()) {
        toInterpreter_.clear();
        toInterpreterAt_ = 0;
      }
    } else if (n < 0 && !wouldBlock(errno)) {
      // The interpreter has gone; its end is read to its last line below.
      toInterpreter_.clear();
      toInterpreterAt_ = 0;
    }
  }
  if (interpreterOpen_ && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
      (fds[1].events & POLLIN) != 0) {
    char buffer[kReadSize];
    const ssize_t n = ::recv(interpreter_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      takeLines(std::string_view(buffer, static_cast<size_t>(n)));
    } else if (n == 0 || !wouldBlock(errno)) {
      closeInterpreter();
    }
  }
  return true;
}
