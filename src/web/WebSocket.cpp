/*
 * Turns the bytes a WebSocket client sends into checked frames and builds the bytes that answer
 * it. parseFrame copies and unmasks what parseHeader has accepted, while MessageOrder judges each
 * frame's place in its message and a text's encoding, with state carried from one call to the
 * next. Parsing itself keeps no state: after kIncomplete the same bytes are offered again with
 * more behind them, and after kFrame the first `consumed` bytes are done with. The opening
 * handshake is judged separately by answerHandshake, which returns a complete HTTP answer.
 */
#include "web/WebSocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstring>

#include "web/HTTPRequest.h"

namespace WebSocket {

namespace {

constexpr uint8_t kFinBit = 0x80;
constexpr uint8_t kReservedBits = 0x70;
// Equal to kFinBit but tested in the second header byte, which it shares with the 7-bit length.
constexpr uint8_t kMaskBit = 0x80;

bool isControl(uint8_t opcode) { return (opcode & 0x8) != 0; }

bool isKnown(uint8_t opcode) {
  return opcode == kContinuation || opcode == kText || opcode == kBinary || opcode == kClose ||
         opcode == kPing || opcode == kPong;
}

// The codes a peer may put into its close frame: the defined ones that are not reserved for
// the endpoints' own use, and those of applications and libraries.
bool isSendableCloseCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
         (code >= 3000 && code <= 4999);
}

// `consumed` stays 0, so an error gives no position from which parsing could go on.
Parsed error(uint16_t code) {
  Parsed parsed;
  parsed.state = Parsed::kError;
  parsed.error = code;
  return parsed;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "host:80" and "host" are the same origin for http.
std::string withoutDefaultPort(std::string text) {
  // "host:8080" ends in "080" and is kept. The size test keeps a bare ":80" from becoming empty.
  if (text.size() > 3 && text.compare(text.size() - 3, 3, ":80") == 0) text.resize(text.size() - 3);
  return text;
}

std::string answer(int status, const char* reason, const std::string& extra) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extra;
  // After a 101 the connection carries frames, so only the refusals announce an empty body and a
  // close.
  if (status != 101) text += "Connection: close\r\nContent-Length: 0\r\n";
  return text + "\r\n";
}

}  // namespace

Parsed parseHeader(std::string_view bytes, FrameHeader& header) {
  if (bytes.size() < 2) return {};
  const auto byte = [&bytes](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  const uint8_t first = byte(0);
  const uint8_t opcode = first & 0x0F;
  if ((first & kReservedBits) != 0 || !isKnown(opcode)) return error(kProtocolError);
  const bool fin = (first & kFinBit) != 0;
  if ((byte(1) & kMaskBit) == 0) return error(kProtocolError);
  uint64_t length = byte(1) & 0x7F;
  size_t at = 2;
  if (length == 126 || length == 127) {
    const size_t width = length == 126 ? 2 : 8;
    if (bytes.size() < at + width) return {};
    length = 0;
    // Big-endian: the bytes 126, 0x01, 0x2C give a length of 300.
    for (size_t i = 0; i < width; ++i) length = (length << 8) | byte(at + i);
    at += width;
    if (width == 8 && (length >> 63) != 0) return error(kProtocolError);
  }
  if (isControl(opcode) && (!fin || length > kMaxControlPayload)) return error(kProtocolError);
  // Tested before the wait for mask and payload, so an oversized frame is refused without being
  // buffered. It also bounds `length` for the casts to size_t further on.
  if (length > kMaxPayload) return error(kTooBig);
  if (bytes.size() < at + 4) return {};
  header.fin = fin;
  header.opcode = opcode;
  std::memcpy(header.mask, bytes.data() + at, 4);
  header.size = at + 4;
  header.length = length;
  // The subtraction cannot wrap, because the mask was found present above. `header` is already
  // filled in when only the payload is short.
  if (bytes.size() - header.size < length) return {};
  Parsed parsed;
  parsed.state = Parsed::kFrame;
  parsed.consumed = header.size + static_cast<size_t>(length);
  return parsed;
}

// The mask starts at its first byte on every call, so a payload unmasked in pieces needs each
// piece to begin at a multiple of four from the payload's start.
void unmask(char* data, size_t size, const char (&mask)[4]) {
  // Eight bytes at a time: the mask repeats every four.
  char twice[8];
  std::memcpy(twice, mask, 4);
  std::memcpy(twice + 4, mask, 4);
  uint64_t word;
  std::memcpy(&word, twice, 8);
  const size_t whole = size / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t chunk;
    // Copied through memcpy because `data` may have any alignment.
    std::memcpy(&chunk, data + i, 8);
    chunk ^= word;
    std::memcpy(data + i, &chunk, 8);
  }
  // `whole` is a multiple of eight, so i % 4 stays in step with the mask: of 11 bytes, the last
  // three take mask[0], mask[1] and mask[2].
  for (size_t i = whole; i < size; ++i) data[i] = static_cast<char>(data[i] ^ mask[i % 4]);
}

Parsed parseFrame(std::string_view bytes, Frame& frame) {
  FrameHeader header;
  const Parsed parsed = parseHeader(bytes, header);
  if (parsed.state != Parsed::kFrame) return parsed;
  frame.fin = header.fin;
  frame.opcode = header.opcode;
  frame.payload.assign(bytes.substr(header.size, static_cast<size_t>(header.length)));
  unmask(frame.payload.data(), frame.payload.size(), header.mask);
  if (frame.opcode == kClose) {
    // An empty close payload is allowed; a single byte cannot hold the two-byte code.
    if (frame.payload.size() == 1) return error(kProtocolError);
    if (frame.payload.size() >= 2) {
      // Network byte order: 0x03, 0xE8 is 1000.
      const uint16_t code = static_cast<uint16_t>((static_cast<uint8_t>(frame.payload[0]) << 8) |
                                                  static_cast<uint8_t>(frame.payload[1]));
      if (!isSendableCloseCode(code)) return error(kProtocolError);
      if (!isUtf8(std::string_view(frame.payload).substr(2))) return error(kInvalidData);
    }
  }
  return parsed;
}

uint16_t MessageOrder::accept(bool fin, uint8_t opcode, std::string_view payload) {
  textEnded_ = false;
  if (isControl(opcode)) return 0;
  if (opcode == kContinuation) {
    if (!inMessage_) return kProtocolError;
  } else {
    if (inMessage_) return kProtocolError;
    inMessage_ = true;
    // Set only by the frame that opens a message, so continuations are checked by the kind of that
    // frame.
    text_ = opcode == kText;
  }
  if (text_) {
    // A character cut by a fragment's end is completed here: with 0xC3 held back and 0xA9 first in
    // the new payload, the two are checked together.
    std::string bytes = pending_;
    bytes.append(payload);
    bool broken = false;
    const size_t whole = utf8Prefix(bytes, broken);
    // A cut-off character is tolerated until the final fragment, where nothing can complete it. A
    // refusal leaves the message state as it is, without rolling it back.
    if (broken || (fin && whole != bytes.size())) return kInvalidData;
    // Holds at most three bytes, and none once a text message has ended well, so the next text
    // starts clean.
    pending_ = bytes.substr(whole);
  }
  if (fin) {
    inMessage_ = false;
    textEnded_ = text_;
  }
  return 0;
}

size_t utf8Prefix(std::string_view bytes, bool& broken) {
  broken = false;
  size_t at = 0;
  while (at < bytes.size()) {
    const uint8_t lead = static_cast<uint8_t>(bytes[at]);
    if (lead < 0x80) {
      ++at;
      continue;
    }
    size_t length = 0;
    // The range of the second byte; the later ones are 0x80..0xBF.
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    // 0xC0 and 0xC1 could only begin overlong forms and 0x80..0xBF cannot lead a character, so
    // both fall through to `broken`.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
      broken = true;
      return at;
    }
    for (size_t i = 1; i < length; ++i) {
      // Bytes before the cut have passed their range test, so a malformed beginning is reported as
      // broken and not as cut off.
      if (at + i == bytes.size()) return at;  // cut off: the rest may follow
      const uint8_t next = static_cast<uint8_t>(bytes[at + i]);
      const uint8_t min = i == 1 ? low : 0x80;
      const uint8_t max = i == 1 ? high : 0xBF;
      if (next < min || next > max) {
        broken = true;
        return at;
      }
    }
    at += length;
  }
  return at;
}

bool isUtf8(std::string_view bytes) {
  bool broken = false;
  return utf8Prefix(bytes, broken) == bytes.size();
}

std::string serverFrame(uint8_t opcode, std::string_view payload) {
  std::string out;
  // Ten is the longest header written here: two bytes and a 64-bit length.
  out.reserve(payload.size() + 10);
  out += static_cast<char>(kFinBit | opcode);
  const uint64_t length = payload.size();
  // The shortest of three length forms is used: 125 fits in the byte itself, 126 to 65535 follow a
  // marker of 126, and more follows 127. The mask bit stays clear in each.
  if (length < 126) {
    out += static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  }
  out.append(payload);
  return out;
}

std::string closeFrame(uint16_t code) {
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return serverFrame(kClose, std::string_view(payload, 2));
}

std::string acceptValue(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(key);
  text.append(kGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Four characters for every three bytes, and the NUL.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  // 20 digest bytes become 28 characters; `length` leaves out the NUL that EVP_EncodeBlock adds.
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
}

bool isValidKey(std::string_view key) {
  // 16 bytes are 24 characters, the last two "==".
  if (key.size() != 24 || key.substr(22) != "==") return false;
  unsigned char decoded[18];
  // EVP_DecodeBlock counts the padding as decoded zero bytes, so 24 characters give 18 and not 16.
  if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()),
                      static_cast<int>(key.size())) != 18) {
    return false;
  }
  // The last character before the padding carries 4 bits of the 16th byte; the rest is 0.
  static constexpr std::string_view kLastChars = "AQgw";
  // These letters have the base64 values 0, 16, 32 and 48, those whose low four bits are zero.
  return kLastChars.find(key[21]) != std::string_view::npos;
}

// The checks run in order and the first failure answers. Both 400 branches rely on the status that
// HandshakeAnswer starts with.
HandshakeAnswer answerHandshake(const HTTPRequest& request) {
  HandshakeAnswer result;
  if (!request.method.equals("GET") || !request.protocol.equals("HTTP/1.1") ||
      lowered(request.upgrade.view()) != "websocket" || !request.connectionUpgrade) {
    result.text = answer(400, "Bad Request", "");
    return result;
  }
  if (!request.webSocketVersion.equals("13")) {
    result.status = 426;
    result.text = answer(426, "Upgrade Required", "Sec-WebSocket-Version: 13\r\n");
    return result;
  }
  if (!isValidKey(request.webSocketKey.view())) {
    result.text = answer(400, "Bad Request", "");
    return result;
  }
  if (request.hasOrigin && withoutDefaultPort(lowered(request.origin.view())) !=
                               "http://" + withoutDefaultPort(lowered(request.hostHeader.view()))) {
    result.status = 403;
    result.text = answer(403, "Forbidden", "");
    return result;
  }
  result.status = 101;
  result.text = answer(101, "Switching Protocols",
                       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                           acceptValue(request.webSocketKey.view()) + "\r\n");
  return result;
}

}  // namespace WebSocket
