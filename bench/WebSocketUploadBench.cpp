// Upload throughput of the browser client's WebSocket against a native client's connection,
// both to the real daemon over loopback in the same run: the same bytes as one "putFile",
// sent by a native client after "KILN" and by a WebSocket client in binary frames of 1 MiB
// (the page's pieces), each in a session of its own. The frames are masked once beforehand,
// so the figure is the daemon's (the bridge and the interpreter behind it), not the
// client's. Also the daemon's peak resident memory (VmHWM) after the WebSocket rounds,
// against that after the native rounds.
//
// Prints MB/s for both (median of the rounds, with the slowest and fastest round) and the
// ratio WebSocket / native.
//
//   kiln_bench_websocket_upload [MB] [rounds]   (defaults: 256, 3)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "UploadRates.h"
#include "daemon/DaemonProcess.h"
#include "daemon/WebSocketClient.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPiece = 1 << 20;

// The daemon's peak resident memory in kB.
long peakKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

double nativeSeconds(DaemonProcess& daemon, const std::string& piece, size_t pieces, int round) {
  const int fd = daemon.rawConnect();
  DaemonProcess::sendAll(fd, "KILN\n");
  require(DaemonProcess::readReply(fd).final.rfind("OK", 0) == 0, "native greeting");
  DaemonProcess::sendAll(fd, "newSession\n");
  require(DaemonProcess::readReply(fd).final.rfind("OK", 0) == 0, "native newSession");
  const auto start = Clock::now();
  DaemonProcess::sendAll(fd, "putFile n" + std::to_string(round) + " " +
                                 std::to_string(pieces * piece.size()) + " 644 0\n");
  for (size_t i = 0; i < pieces; ++i) DaemonProcess::sendAll(fd, piece);
  require(DaemonProcess::readReply(fd).final == "OK file stored", "native upload");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  DaemonProcess::sendAll(fd, "quit\n");
  DaemonProcess::readReply(fd);
  ::close(fd);
  return seconds;
}

double webSocketSeconds(DaemonProcess& daemon, const std::string& frame, size_t pieces, int round) {
  WebSocketClient ws(daemon);
  const std::string host = "127.0.0.1:" + std::to_string(daemon.port());
  require(ws.open(WebSocketClient::handshake(host)).rfind("HTTP/1.1 101 ", 0) == 0, "handshake");
  require(ws.greeting().back() == "OK connected", "greeting");
  require(ws.command("newSession") == "OK ", "newSession");
  const auto start = Clock::now();
  ws.send(0x1,
          "putFile w" + std::to_string(round) + " " + std::to_string(pieces * kPiece) + " 644 0");
  for (size_t i = 0; i < pieces; ++i) ws.sendRaw(frame);
  const std::vector<std::string> reply = ws.reply();
  require(!reply.empty() && reply.back() == "OK file stored", "WebSocket upload");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ws.command("quit");
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string piece(kPiece, '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 31) & 0xFF);
  const std::string frame = WebSocketClient::clientFrame(0x2, piece);

  DaemonProcess daemon;
  const int sessionMB = static_cast<int>(mb) + 16;
  daemon.addConfigLine("logLevel=1");
  daemon.addConfigLine("anonymousUse=true");
  daemon.addConfigLine("maxMBytesPerSession=" + std::to_string(sessionMB));
  daemon.addConfigLine("maxMBytesInSpoolDir=" + std::to_string(4 * sessionMB));
  daemon.start();

  std::vector<double> native;
  std::vector<double> web;
  for (int round = 0; round < rounds; ++round)
    native.push_back(nativeSeconds(daemon, piece, mb, round));
  const long nativePeak = peakKB(daemon.pid());
  for (int round = 0; round < rounds; ++round)
    web.push_back(webSocketSeconds(daemon, frame, mb, round));
  const long webPeak = peakKB(daemon.pid());

  const double m = static_cast<double>(mb);
  auto line = [m](const char* name, const std::vector<double>& s) {
    std::printf("%-10s %8.1f MB/s (%.1f-%.1f)\n", name, m / median(s),
                m / *std::max_element(s.begin(), s.end()),
                m / *std::min_element(s.begin(), s.end()));
  };
  std::printf("upload of %zu MB, median of %d rounds (slowest-fastest)\n", mb, rounds);
  line("native", native);
  line("WebSocket", web);
  std::printf("ratio WebSocket / native: %.2f\n", median(native) / median(web));
  std::printf(
      "daemon peak memory: %ld kB after the native rounds, %ld kB after the WebSocket "
      "rounds\n",
      nativePeak, webPeak);
  return 0;
}
