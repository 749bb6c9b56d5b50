// The WebSocket framing of the browser client's connection: the client's frames parsed, the
// server's written, the order of a message's fragments checked, and the opening handshake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class HTTPRequest;

namespace WebSocket {

/// Most payload bytes of one frame from the client.
inline constexpr size_t kMaxPayload = 1 << 20;
/// Most payload bytes of a control frame (close, ping, pong).
inline constexpr size_t kMaxControlPayload = 125;

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

/// The codes a close frame carries.
enum CloseCode : uint16_t {
  kNormal = 1000,
  kProtocolError = 1002,
  kInvalidData = 1007,
  kTooBig = 1009,
};

/// One frame from the client, its payload unmasked.
struct Frame {
  bool fin = false;
  uint8_t opcode = 0;
  std::string payload;
};

/// What `parseFrame` found at the start of the bytes.
struct Parsed {
  enum State { kIncomplete, kFrame, kError };
  State state = kIncomplete;
  /// kFrame: the bytes the frame took, header and payload.
  size_t consumed = 0;
  /// kError: the close code that answers it.
  uint16_t error = 0;
};

/// The header of a client frame.
struct FrameHeader {
  bool fin = false;
  uint8_t opcode = 0;
  /// The header's bytes, the mask among them; the payload follows.
  size_t size = 0;
  uint64_t length = 0;
  char mask[4] = {};
};

/// The header of the client frame at the start of `bytes`, checked as `parseFrame` checks a
/// frame but for a close frame's payload: kFrame once the payload is there too (`consumed`
/// counts header and payload), its bytes still masked.
Parsed parseHeader(std::string_view bytes, FrameHeader& header);
/// Unmasks `size` bytes at `data` in place with the header's `mask`.
void unmask(char* data, size_t size, const char (&mask)[4]);

/// Parses the client frame at the start of `bytes` into `frame`. kIncomplete while more bytes
/// are needed, kError with kProtocolError for reserved bits, an unknown opcode, an unmasked
/// frame, a 64-bit length with its top bit set, a control frame that is fragmented or longer
/// than kMaxControlPayload, or a close payload of one byte or with a code no peer may send;
/// kTooBig for a payload longer than kMaxPayload (told as soon as the length is read), and
/// kInvalidData for a close reason that is not UTF-8. A pure function of `bytes`.
Parsed parseFrame(std::string_view bytes, Frame& frame);

/// The order of the client's data frames: a continuation only inside a message, a new text
/// or binary frame only outside one, and each text message valid UTF-8 as a whole (a
/// character may be split between fragments). Control frames pass without changing it.
class MessageOrder {
 public:
  /// 0 when `frame` may come now, else the close code that answers it.
  uint16_t accept(const Frame& frame) { return accept(frame.fin, frame.opcode, frame.payload); }
  /// The same for a frame of `opcode` with `payload` (unmasked), final when `fin`.
  uint16_t accept(bool fin, uint8_t opcode, std::string_view payload);
  /// Whether the frame accepted last ended a text message.
  bool textEnded() const { return textEnded_; }

 private:
  bool inMessage_ = false;
  bool text_ = false;
  bool textEnded_ = false;
  // The bytes of a character that the last text fragment began and did not end.
  std::string pending_;
};

/// How much of `bytes` is whole, well-formed UTF-8 characters (no overlong form, no
/// surrogate, nothing beyond U+10FFFF); `broken` tells whether what follows is malformed
/// rather than the start of a character cut off by the end of `bytes`.
size_t utf8Prefix(std::string_view bytes, bool& broken);
/// Whether `bytes` is whole, well-formed UTF-8.
bool isUtf8(std::string_view bytes);

/// A final, unmasked server frame of `opcode` with `payload`.
std::string serverFrame(uint8_t opcode, std::string_view payload);
/// A server close frame with `code` and no reason.
std::string closeFrame(uint16_t code);

/// The Sec-WebSocket-Accept value for the client's Sec-WebSocket-Key `key`.
std::string acceptValue(std::string_view key);
/// Whether `key` is the base64 form of 16 bytes.
bool isValidKey(std::string_view key);

/// The answer to an opening handshake: the status (101 when the connection upgrades) and the
/// whole HTTP answer to send.
struct HandshakeAnswer {
  int status = 400;
  std::string text;
};
/// Checks the opening handshake `request` (its path is the WebSocket's): 400 unless it is a
/// GET of HTTP/1.1 with "Upgrade: websocket", a Connection header naming Upgrade and a
/// Sec-WebSocket-Key of 16 bytes; 426 (with "Sec-WebSocket-Version: 13") for another version;
/// 403 when it has an Origin that is not "http://" and the Host it addressed. A request
/// without an Origin does not come from a browser's page and passes.
HandshakeAnswer answerHandshake(const HTTPRequest& request);

}  // namespace WebSocket
