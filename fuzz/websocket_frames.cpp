// The browser client's WebSocket frames as a peer sends them on the main port: frame after
// frame parsed from the bytes and each accepted frame put through the message order and its
// UTF-8 check, as the daemon's bridge does.
#include <string_view>

#include "FuzzSupport.h"
#include "web/WebSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  WebSocket::MessageOrder order;
  for (;;) {
    WebSocket::Frame frame;
    const WebSocket::Parsed parsed = WebSocket::parseFrame(bytes, frame);
    if (parsed.state != WebSocket::Parsed::kFrame) break;
    // A frame takes its header and payload, never more than there is.
    if (parsed.consumed < 6 || parsed.consumed > bytes.size()) __builtin_trap();
    if (frame.payload.size() > WebSocket::kMaxPayload) __builtin_trap();
    if (order.accept(frame) != 0) break;
    bytes.remove_prefix(parsed.consumed);
  }
  return 0;
}
