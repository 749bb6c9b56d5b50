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
  giving_ = {};
}

void WebSocketBridge::parseFrames() {
  while (!closeSent_ && giving_.empty() && inAt_ < in_.size()) {
    const std::string_view bytes = std::string_view(in_).substr(inAt_);
    WebSocket::FrameHeader header;
    WebSocket::Parsed parsed = WebSocket::parseHeader(bytes, header);
    if (parsed.state == WebSocket::Parsed::kIncomplete) break;
    if (parsed.state == WebSocket::Parsed::kError) {
      beginClose(parsed.error);
      break;
    }
    if ((header.opcode & 0x8) != 0) {
      // Control frames are small, and a close frame's payload has checks of its own.
      WebSocket::Frame frame;
      parsed = WebSocket::parseFrame(bytes, frame);
      if (parsed.state == WebSocket::Parsed::kError) {
        beginClose(parsed.error);
        break;
      }
      inAt_ += parsed.consumed;
      handleControl(frame);
      continue;
    }
    // A data frame's payload is unmasked where it lies and given to the interpreter from
    // there: the buffer is not touched until the interpreter has taken it.
    char* payload = in_.data() + inAt_ + header.size;
    const size_t length = static_cast<size_t>(header.length);
    WebSocket::unmask(payload, length, header.mask);
    inAt_ += parsed.consumed;
    handleData(header.fin, header.opcode, std::string_view(payload, length));
  }
  // The buffer moves only while no payload in it waits for the interpreter.
  if (!giving_.empty() && giving_.data() != text_.data()) return;
  if (inAt_ == in_.size()) {
    in_.clear();
    inAt_ = 0;
  } else if (inAt_ > kReadSize) {
    in_.erase(0, inAt_);
    inAt_ = 0;
  }
}

void WebSocketBridge::handleControl(const WebSocket::Frame& frame) {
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
      return;
  }
}

void WebSocketBridge::handleData(bool fin, uint8_t opcode, std::string_view payload) {
  if (const uint16_t code = order_.accept(fin, opcode, payload); code != 0) {
    beginClose(code);
    return;
  }
  if (opcode == WebSocket::kText) {
    textMessage_ = true;
    lastText_ = 0;
  } else if (opcode == WebSocket::kBinary) {
    textMessage_ = false;
  }
  if (!interpreterOpen_) return;
  if (!textMessage_) {
    giving_ = payload;
    return;
  }
  text_.assign(payload);
  if (!text_.empty()) lastText_ = text_.back();
  // Command lines end in a line feed; an empty message holds none.
  if (fin && lastText_ != 0 && lastText_ != '\n') text_ += '\n';
  giving_ = text_;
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
  const bool giving = !giving_.empty();
  // Frames are read on while the interpreter has taken what came before; after the close
  // only to find the client's answer.
  if (!clientEnded_ && (closeSent_ || !giving)) fds[0].events |= POLLIN;
  if (sending) fds[0].events |= POLLOUT;
  if (interpreterOpen_) {
    if (out_.size() - outAt_ < kOutgoingLimit) fds[1].events |= POLLIN;
    if (giving) fds[1].events |= POLLOUT;
  }
  // A side waited for in neither direction is left out: its hang-up would wake the poll
  // again and again while the other side is slow.
  for (pollfd& p : fds) {
    if (p.events == 0) p.fd = -1;
  }
  const int rc = ::poll(fds, 2, timeout);
  if (rc < 0) {
    if (errno == EINTR) return true;
    log_.log(1, emptyString + "WebSocket poll: error " + errno);
    return false;
  }

  if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (fds[0].events & POLLIN) != 0) {
    // Read into the end of the buffer itself: a megabyte frame is copied once less.
    const size_t had = in_.size();
    in_.resize(had + kReadSize);
    const ssize_t n = ::recv(client_, in_.data() + had, kReadSize, MSG_DONTWAIT);
    in_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      if (closeSent_) {
        // Only the client's close matters now; its other frames are dropped.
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
      return true;
    }
  }
  if (interpreterOpen_ && (fds[1].revents & POLLOUT) != 0) {
    const ssize_t n =
        ::send(interpreter_, giving_.data(), giving_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      giving_.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && !wouldBlock(errno)) {
      // The interpreter has gone; its end is read to its last line below.
      giving_ = {};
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
