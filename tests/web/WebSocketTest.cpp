// The WebSocket codec: client frames parsed from byte strings, the order of fragments with
// the UTF-8 check across them, the server's frames, and the opening handshake's answers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestSockets.h"
#include "core/Log.h"
#include "core/SocketInputStream.h"
#include "web/HTTPRequest.h"
#include "web/WebSocket.h"

namespace {

using WebSocket::Frame;
using WebSocket::Parsed;

// The bytes of a client frame: first byte, then the length in the form asked for (7, 16 or
// 64 bits; 0: the shortest), the mask 0x37 0xfa 0x21 0x3d unless `masked` is false, and
// `payload` masked with it.
std::string clientFrame(uint8_t first, const std::string& payload, int lengthBits = 0,
                        bool masked = true) {
  // Bytes go on in wire order: first byte, length, mask, payload. A first byte of 0x81 is a final
  // text frame, because the top bit ends the message and the low four bits hold the opcode. The
  // byte is taken as given, so the tests can also set reserved bits or opcodes that the parser has
  // to refuse.
  std::string out(1, static_cast<char>(first));
  const uint8_t maskBit = masked ? 0x80 : 0;
  const uint64_t n = payload.size();
  // 125 bytes is the most the 7-bit form can hold, since 126 and 127 in that field announce a
  // wider length. With 0 asked for, 300 bytes take the 16-bit form and 70000 the 64-bit one. A
  // caller that names a form must pick one wide enough for `n`; naming a wider one than needed
  // gives a valid but longer header.
  if (lengthBits == 0) lengthBits = n < 126 ? 7 : n <= 0xFFFF ? 16 : 64;
  if (lengthBits == 7) {
    out += static_cast<char>(maskBit | n);
  } else if (lengthBits == 16) {
    out += static_cast<char>(maskBit | 126);
    // The high byte goes first: 300 is 0x012C and is sent as 0x01 0x2C.
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    // Eight bytes, highest first, so 70000 (0x11170) becomes five zero bytes and then 0x01 0x11
    // 0x70.
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  }
  // None of the four mask bytes is zero, so building the string from a plain literal keeps all
  // four.
  const std::string mask = "\x37\xfa\x21\x3d";
  if (masked) out += mask;
  for (size_t i = 0; i < payload.size(); ++i) {
    // The mask repeats every four payload bytes, counted from the start of this payload. XOR
    // undoes itself, so the parser recovers the text by applying the same mask again.
    out += masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i];
  }
  return out;
}

// The body of a close frame: the code in two bytes, high byte first, then the reason. 1000 is
// 0x03E8 and gives 0x03 0xE8, so an empty reason leaves a payload of two bytes.
std::string closePayload(uint16_t code, const std::string& reason = "") {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

// A header that announces `length` bytes in 64 bits, masked, with no payload after it.
std::string header64(uint8_t first, uint64_t length) {
  // The second byte is 0xFF: the mask bit together with 127, the marker for a 64-bit length. With
  // eight length bytes and four mask bytes the result is 14 bytes, a complete header, so a parser
  // that answers kError here has judged the length alone.
  std::string out{static_cast<char>(first), static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  return out + "\x37\xfa\x21\x3d";
}

// One row of the parser's table. The trailing comments name the state in which a field is
// compared; in rows with another state its value is only a filler. Rows are filled by position, so
// a new field belongs at the end with a default, as `extra` has.
struct FrameCase {
  const char* name;
  std::string bytes;
  Parsed::State state;
  uint16_t error;       // kError
  bool fin;             // kFrame
  uint8_t opcode;       // kFrame
  std::string payload;  // kFrame
  size_t extra = 0;     // bytes after the frame that it must not take
};

TEST(WebSocketFrameTest, ParsesClientFrames) {
  const std::string big(70000, 'b');
  // A payload of exactly kMaxPayload must pass, while a header announcing one byte more must fail
  // before its payload arrives. The two rows together pin the limit as inclusive.
  const std::string mib(WebSocket::kMaxPayload, 'm');
  // The rows fall into whole frames, cut frames and refused ones. The cuts land in different parts
  // of the header: three bytes of a 16-bit frame hold half of the length, four bytes of a short
  // frame hold half of the mask, and eight bytes of the "abc" frame hold two of its three payload
  // bytes.
  const std::vector<FrameCase> cases = {
      {"text, 7-bit length", clientFrame(0x81, "putFile a 3 644 0\n"), Parsed::kFrame, 0, true,
       WebSocket::kText, "putFile a 3 644 0\n"},
      {"empty binary", clientFrame(0x82, ""), Parsed::kFrame, 0, true, WebSocket::kBinary, ""},
      {"binary, 16-bit length", clientFrame(0x82, std::string(300, 'x')), Parsed::kFrame, 0, true,
       WebSocket::kBinary, std::string(300, 'x')},
      {"binary, 64-bit length", clientFrame(0x82, big), Parsed::kFrame, 0, true, WebSocket::kBinary,
       big},
      {"a small length in a wide field", clientFrame(0x82, "abc", 64), Parsed::kFrame, 0, true,
       WebSocket::kBinary, "abc"},
      {"exactly the limit", clientFrame(0x82, mib), Parsed::kFrame, 0, true, WebSocket::kBinary,
       mib},
      {"first fragment", clientFrame(0x01, "par"), Parsed::kFrame, 0, false, WebSocket::kText,
       "par"},
      {"continuation, final", clientFrame(0x80, "t\n"), Parsed::kFrame, 0, true,
       WebSocket::kContinuation, "t\n"},
      {"ping", clientFrame(0x89, "hello"), Parsed::kFrame, 0, true, WebSocket::kPing, "hello"},
      {"pong", clientFrame(0x8A, ""), Parsed::kFrame, 0, true, WebSocket::kPong, ""},
      {"close without code", clientFrame(0x88, ""), Parsed::kFrame, 0, true, WebSocket::kClose, ""},
      {"close 1000 with a reason", clientFrame(0x88, closePayload(1000, "bye")), Parsed::kFrame, 0,
       true, WebSocket::kClose, closePayload(1000, "bye")},
      {"close with an application's code", clientFrame(0x88, closePayload(4000)), Parsed::kFrame, 0,
       true, WebSocket::kClose, closePayload(4000)},
      {"the next frame stays", clientFrame(0x81, "a") + clientFrame(0x81, "b"), Parsed::kFrame, 0,
       true, WebSocket::kText, "a", 7},

      {"nothing", "", Parsed::kIncomplete, 0, false, 0, ""},
      {"one byte", "\x81", Parsed::kIncomplete, 0, false, 0, ""},
      {"16-bit length cut", clientFrame(0x82, std::string(300, 'x')).substr(0, 3),
       Parsed::kIncomplete, 0, false, 0, ""},
      {"mask cut", clientFrame(0x81, "abc").substr(0, 4), Parsed::kIncomplete, 0, false, 0, ""},
      {"payload cut", clientFrame(0x81, "abc").substr(0, 8), Parsed::kIncomplete, 0, false, 0, ""},

      {"unmasked", clientFrame(0x81, "abc", 0, false), Parsed::kError, WebSocket::kProtocolError,
       false, 0, ""},
      {"reserved bit 1", clientFrame(0xC1, "a"), Parsed::kError, WebSocket::kProtocolError, false,
       0, ""},
      {"reserved bit 3", clientFrame(0x91, "a"), Parsed::kError, WebSocket::kProtocolError, false,
       0, ""},
      {"opcode 3", clientFrame(0x83, "a"), Parsed::kError, WebSocket::kProtocolError, false, 0, ""},
      {"opcode 0xB", clientFrame(0x8B, ""), Parsed::kError, WebSocket::kProtocolError, false, 0,
       ""},
      {"fragmented ping", clientFrame(0x09, "x"), Parsed::kError, WebSocket::kProtocolError, false,
       0, ""},
      {"ping of 126 bytes", clientFrame(0x89, std::string(126, 'p')), Parsed::kError,
       WebSocket::kProtocolError, false, 0, ""},
      {"close of one byte", clientFrame(0x88, "\x03"), Parsed::kError, WebSocket::kProtocolError,
       false, 0, ""},
      {"close 1005 (reserved)", clientFrame(0x88, closePayload(1005)), Parsed::kError,
       WebSocket::kProtocolError, false, 0, ""},
      {"close 999", clientFrame(0x88, closePayload(999)), Parsed::kError, WebSocket::kProtocolError,
       false, 0, ""},
      {"close reason not UTF-8", clientFrame(0x88, closePayload(1000, "\xff")), Parsed::kError,
       WebSocket::kInvalidData, false, 0, ""},
      {"one byte over the limit, told at the header", header64(0x82, WebSocket::kMaxPayload + 1),
       Parsed::kError, WebSocket::kTooBig, false, 0, ""},
      {"a 16-bit length is never too big", clientFrame(0x82, std::string(65535, 'x'), 16),
       Parsed::kFrame, 0, true, WebSocket::kBinary, std::string(65535, 'x')},
      {"64-bit length with its top bit", header64(0x82, 0x8000000000000000ull), Parsed::kError,
       WebSocket::kProtocolError, false, 0, ""},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame;
    const Parsed parsed = WebSocket::parseFrame(c.bytes, frame);
    // A wrong state ends the whole test here, because the checks below read results that have a
    // meaning only in the expected state.
    ASSERT_EQ(parsed.state, c.state);
    if (c.state == Parsed::kError) {
      EXPECT_EQ(parsed.error, c.error);
    }
    if (c.state != Parsed::kFrame) continue;
    // In the row with two frames the input is 14 bytes and `extra` is 7 (first byte, length, four
    // of mask, one of payload), so the parser must report 7 consumed. Otherwise a caller would
    // lose the start of the next frame.
    EXPECT_EQ(parsed.consumed, c.bytes.size() - c.extra);
    EXPECT_EQ(frame.fin, c.fin);
    EXPECT_EQ(frame.opcode, c.opcode);
    // Compared as a truth value so that a failure prints the size and not the payload itself,
    // which is very long in the largest rows.
    EXPECT_TRUE(frame.payload == c.payload) << frame.payload.size();
  }
}

// Takes one frame in each of the three length forms and tries each proper prefix, from no bytes up
// to one byte short of the whole. Data may arrive split at any point, so a partial frame must be
// reported as incomplete, not as an error or a shorter frame.
TEST(WebSocketFrameTest, EveryCutOfAFrameIsIncomplete) {
  for (const std::string& whole :
       {clientFrame(0x81, "login alice secret\n"), clientFrame(0x82, std::string(300, 'z')),
        clientFrame(0x82, "xy", 64)}) {
    for (size_t cut = 0; cut < whole.size(); ++cut) {
      Frame frame;
      EXPECT_EQ(WebSocket::parseFrame(whole.substr(0, cut), frame).state, Parsed::kIncomplete)
          << "cut at " << cut << " of " << whole.size();
    }
  }
}

// One sequence of frames given to a single MessageOrder. A `lastCode` of 0 means the last frame is
// accepted too; with another code, `textEnded` is not compared.
struct OrderCase {
  const char* name;
  std::vector<std::string> frames;  // parsed one after the other
  uint16_t lastCode;                // what the last one gets; all before it pass
  bool textEnded;                   // after the last, when it passed
};

// Covers the rules that need memory across frames: a continuation needs an open message, a new
// text or binary frame must not start inside one, and a ping may come between fragments. Text must
// be valid UTF-8 over the joined fragments, so 0xC3 at the end of one and 0xA9 at the start of the
// next is accepted, while 0xC3 at the end of the message is not.
TEST(WebSocketMessageOrderTest, FollowsFragmentsAndChecksText) {
  const std::vector<OrderCase> cases = {
      {"whole text", {clientFrame(0x81, "noop\n")}, 0, true},
      {"whole binary", {clientFrame(0x82, "\xff\xfe")}, 0, false},
      {"text in three pieces",
       {clientFrame(0x01, "no"), clientFrame(0x00, "o"), clientFrame(0x80, "p")},
       0,
       true},
      {"a ping between fragments",
       {clientFrame(0x01, "no"), clientFrame(0x89, ""), clientFrame(0x80, "op")},
       0,
       true},
      {"a character split between fragments",
       {clientFrame(0x01, "mkdir \xc3"), clientFrame(0x80, "\xa9t\xc3\xa9\n")},
       0,
       true},
      {"a four-byte character split three ways",
       {clientFrame(0x01, "\xf0\x9f"), clientFrame(0x00, "\x98"), clientFrame(0x80, "\x80")},
       0,
       true},
      {"binary may hold anything",
       {clientFrame(0x02, "\xc3"), clientFrame(0x80, "\xff")},
       0,
       false},
      {"continuation without a message",
       {clientFrame(0x80, "x")},
       WebSocket::kProtocolError,
       false},
      {"text inside a message",
       {clientFrame(0x01, "a"), clientFrame(0x81, "b")},
       WebSocket::kProtocolError,
       false},
      {"binary inside a message",
       {clientFrame(0x02, "a"), clientFrame(0x82, "b")},
       WebSocket::kProtocolError,
       false},
      {"invalid byte", {clientFrame(0x81, "ok \xff")}, WebSocket::kInvalidData, false},
      {"overlong slash", {clientFrame(0x81, "\xc0\xaf")}, WebSocket::kInvalidData, false},
      {"overlong three-byte form",
       {clientFrame(0x81, "\xe0\x80\xaf")},
       WebSocket::kInvalidData,
       false},
      {"surrogate", {clientFrame(0x81, "\xed\xa0\x80")}, WebSocket::kInvalidData, false},
      {"beyond U+10FFFF", {clientFrame(0x81, "\xf4\x90\x80\x80")}, WebSocket::kInvalidData, false},
      {"a character cut off at the message's end",
       {clientFrame(0x81, "caf\xc3")},
       WebSocket::kInvalidData,
       false},
      {"cut off, the end in its own fragment",
       {clientFrame(0x01, "caf\xc3"), clientFrame(0x80, "")},
       WebSocket::kInvalidData,
       false},
      {"a bad continuation byte told at once",
       {clientFrame(0x01, "\xe2\x28")},
       WebSocket::kInvalidData,
       false},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, since an open message or half a character left by one case
    // would change the next one's result.
    WebSocket::MessageOrder order;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      Frame frame;
      // Each frame must parse, also in the rows with broken text: the parser does not check the
      // UTF-8 of text payloads, and `accept` is what refuses them.
      ASSERT_EQ(WebSocket::parseFrame(c.frames[i], frame).state, Parsed::kFrame);
      const uint16_t code = order.accept(frame);
      if (i + 1 < c.frames.size()) {
        // Earlier frames must pass, which catches a check that fires too soon, such as refusing a
        // character that is merely unfinished at the end of a fragment.
        ASSERT_EQ(code, 0) << "frame " << i;
      } else {
        EXPECT_EQ(code, c.lastCode);
        if (code == 0) {
          EXPECT_EQ(order.textEnded(), c.textEnded);
        }
      }
    }
  }
}

// Checks both sides of each change of form: 125 and 126 bytes, then 65536, the first size that 16
// bits cannot hold. The second byte has no 0x80 in any of them, because a server sends its frames
// unmasked.
TEST(WebSocketServerFrameTest, LengthsInTheirThreeForms) {
  EXPECT_EQ(WebSocket::serverFrame(WebSocket::kText, "OK "), std::string("\x81\x03OK ", 5));
  // The length is passed to std::string because a bare literal would end at its zero byte.
  EXPECT_EQ(WebSocket::serverFrame(WebSocket::kBinary, ""), std::string("\x82\x00", 2));
  const std::string f125 = WebSocket::serverFrame(WebSocket::kText, std::string(125, 'a'));
  EXPECT_EQ(f125.substr(0, 2), std::string("\x81\x7d", 2));
  const std::string f126 = WebSocket::serverFrame(WebSocket::kText, std::string(126, 'a'));
  // Here 0x7e appears twice with different meanings: first as the marker for the 16-bit form, then
  // as the low byte of the length 126.
  EXPECT_EQ(f126.substr(0, 4), std::string("\x81\x7e\x00\x7e", 4));
  EXPECT_EQ(f126.size(), 4u + 126);
  const std::string f64k = WebSocket::serverFrame(WebSocket::kBinary, std::string(65536, 'a'));
  EXPECT_EQ(f64k.substr(0, 10), std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
  EXPECT_EQ(f64k.size(), 10u + 65536);
  // 1009 is 0x03F1, so the payload is those two bytes and the length byte is 2.
  EXPECT_EQ(WebSocket::closeFrame(1009), std::string("\x88\x02\x03\xf1", 4));
}

TEST(WebSocketHandshakeTest, AcceptValueAndKeys) {
  // The example of the protocol's definition.
  EXPECT_EQ(WebSocket::acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(WebSocket::isValidKey("dGhlIHNhbXBsZSBub25jZQ=="));
  EXPECT_TRUE(WebSocket::isValidKey("AAAAAAAAAAAAAAAAAAAAAA=="));
  // A valid key is the base64 form of 16 bytes: 24 characters ending in "==". These break that by
  // being empty, one character short or long, using a character outside the alphabet, or encoding
  // another number of bytes. The one ending in "R==" has the right length, but sets bits that the
  // padding leaves unused.
  for (const char* bad :
       {"", "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25jZQ===", "dGhlIHNhbXBsZSBub25jZR==",
        "dGhlIHNhbXBsZSBub25j*Q==", "dGhlIHNhbXBsZSBub25jZXM=", "c2hvcnQ="}) {
    EXPECT_FALSE(WebSocket::isValidKey(bad)) << bad;
  }
}

// Builds a request from raw text by way of a real socket. The text is sent and the far end closed
// before anything reads, as one thread plays both sides. The sockets, the stream and the log are
// gone when this returns, so what is called on the result must not need them.
std::unique_ptr<HTTPRequest> request(const std::string& text) {
  SocketPair pair;
  pair.send(text);
  pair.closeFar();
  SocketInputStream in(pair.near());
  Log quiet;
  return std::make_unique<HTTPRequest>(quiet, in);
}

// `requestLine` stands last with a default, so only the rows about the method or the HTTP version
// have to give one.
struct HandshakeCase {
  const char* name;
  std::string headers;  // after the request line; the standard ones unless replaced
  int status;
  std::string requestLine = "GET /ws HTTP/1.1";
};

// The pieces below each end in CRLF and together form a request that is accepted. A refused row
// departs from such a request in one point, so its status shows which rule answered: 403 for the
// origin, 426 for the version, 400 for the rest.
TEST(WebSocketHandshakeTest, AnswersByTheRules) {
  const std::string host = "Host: kiln.example:12411\r\n";
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
  const std::vector<HandshakeCase> cases = {
      {"no Origin: not a browser", host + upgrade + key + v13, 101},
      {"the server's own origin",
       host + upgrade + key + v13 + "Origin: http://kiln.example:12411\r\n", 101},
      {"own origin, other case",
       host + upgrade + key + v13 + "Origin: HTTP://Kiln.Example:12411\r\n", 101},
      {"default port either way",
       "Host: kiln.example\r\n" + upgrade + key + v13 + "Origin: http://kiln.example:80\r\n", 101},
      {"browsers' Connection list",
       host + "Upgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n" + key + v13, 101},
      {"another site", host + upgrade + key + v13 + "Origin: http://evil.example\r\n", 403},
      {"another port", host + upgrade + key + v13 + "Origin: http://kiln.example:8080\r\n", 403},
      {"another scheme", host + upgrade + key + v13 + "Origin: https://kiln.example:12411\r\n",
       403},
      {"a name that begins like ours",
       host + upgrade + key + v13 + "Origin: http://kiln.example:12411.evil.example\r\n", 403},
      {"Origin null", host + upgrade + key + v13 + "Origin: null\r\n", 403},
      {"an Origin but no Host", upgrade + key + v13 + "Origin: http://kiln.example:12411\r\n", 403},
      {"version 8", host + upgrade + key + "Sec-WebSocket-Version: 8\r\n", 426},
      {"no version", host + upgrade + key, 426},
      {"no Upgrade", host + "Connection: Upgrade\r\n" + key + v13, 400},
      {"Upgrade of another protocol", host + "Upgrade: h2c\r\nConnection: Upgrade\r\n" + key + v13,
       400},
      {"Connection without Upgrade",
       host + "Upgrade: websocket\r\nConnection: keep-alive\r\n" + key + v13, 400},
      {"no key", host + upgrade + v13, 400},
      {"a key of 15 bytes", host + upgrade + "Sec-WebSocket-Key: MTIzNDU2Nzg5MDEyMzQ1\r\n" + v13,
       400},
      {"HTTP/1.0", host + upgrade + key + v13, 400, "GET /ws HTTP/1.0"},
      {"HEAD", host + upgrade + key + v13, 400, "HEAD /ws HTTP/1.1"},
  };
  for (const HandshakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The last CRLF makes the empty line that ends the headers; the pieces bring their own line
    // ends.
    auto r = request(c.requestLine + "\r\n" + c.headers + "\r\n");
    const WebSocket::HandshakeAnswer answer = WebSocket::answerHandshake(*r);
    EXPECT_EQ(answer.status, c.status);
    // Searching backwards from position 0 can match only at the start of the text, so this tests a
    // prefix. The space after the number keeps a longer number from matching.
    EXPECT_EQ(answer.text.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
        << answer.text;
    // Holds in both directions: the accept header must be there with 101 and absent from each
    // refusal.
    EXPECT_EQ(answer.text.find("Sec-WebSocket-Accept:") != std::string::npos, c.status == 101);
    // Likewise only a 426 names the supported version, which tells the client what to retry with.
    EXPECT_EQ(answer.text.find("Sec-WebSocket-Version: 13\r\n") != std::string::npos,
              c.status == 426);
  }
  // Over TLS the page's origin is https, with 443 as the port a Host may leave out.
  const struct {
    const char* name;
    // Just Host and Origin here; the loop adds the upgrade headers, the key and the version.
    std::string headers;
    int status;
  } overTls[] = {
      {"own https origin", host + "Origin: https://kiln.example:12411\r\n", 101},
      {"default port either way", "Host: kiln.example\r\nOrigin: https://kiln.example:443\r\n",
       101},
      {"http origin over TLS", host + "Origin: http://kiln.example:12411\r\n", 403},
      {"another site", host + "Origin: https://evil.example:12411\r\n", 403},
  };
  for (const auto& c : overTls) {
    SCOPED_TRACE(c.name);
    auto tls = request("GET /ws HTTP/1.1\r\n" + c.headers + upgrade + key + v13 + "\r\n");
    // The second argument marks the connection as TLS. It turns the results round: the http origin
    // accepted in the first table now gets 403, and the https one refused there gets 101.
    EXPECT_EQ(WebSocket::answerHandshake(*tls, true).status, c.status);
  }
  // Compares the whole answer, so the order of the headers and the closing empty line are fixed as
  // well. The accept value is the one checked for this same key in the test above.
  auto r = request("GET /ws HTTP/1.1\r\n" + host + upgrade + key + v13 + "\r\n");
  EXPECT_EQ(WebSocket::answerHandshake(*r).text,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

}  // namespace
