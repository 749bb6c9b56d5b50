// The daemon's connection costs, measured against the real binary on loopback:
//
//  1. connect-to-greeting: a native client connects, sends "KILN" and reads the greeting up
//     to its final line; median and 99th percentile over many connections;
//  2. "noop" round trips per second on one connection, against a minimal line echo server
//     (one thread per connection, blocking reads) in the same run, with the same client
//     loop; the ratio daemon / echo is the figure (target >= 0.5).
//
//   kiln_bench_daemon_latency [connections] [round trips a round]   (defaults: 1000, 10000)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "daemon/DaemonProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads from `fd` up to the first line that begins with "OK" or "ERR" (the daemon's final
// reply; the echo server answers "OK" lines only). `buffer` keeps what came after it.
bool readFinal(int fd, std::string& buffer) {
  char chunk[4096];
  for (;;) {
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (buffer.compare(start, 2, "OK") == 0 || buffer.compare(start, 3, "ERR") == 0) {
        buffer.erase(0, nl + 1);
        return true;
      }
    }
    buffer.erase(0, start);
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

double roundTripsPerSecond(int fd, int count) {
  std::string buffer;
  const std::string line = "noop\n";
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    DaemonProcess::sendAll(fd, line);
    if (!readFinal(fd, buffer)) {
      std::fprintf(stderr, "connection ended after %d round trips\n", i);
      std::exit(1);
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return count / seconds;
}

// A line echo server on a loopback port: each line in, "OK <line>" out.
class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 5) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("echo server");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { acceptLoop(); }).detach();
  }
  int port() const { return port_; }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c] { serve(c); }).detach();
    }
  }
  static void serve(int fd) {
    std::string in;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      in.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = in.find('\n')) != std::string::npos;) {
        std::string reply = "OK " + in.substr(0, nl + 1);
        in.erase(0, nl + 1);
        DaemonProcess::sendAll(fd, reply);
      }
    }
    ::close(fd);
  }
  int fd_ = -1;
  int port_ = 0;
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  int connections = argc > 1 ? std::atoi(argv[1]) : 1000;
  int roundTrips = argc > 2 ? std::atoi(argv[2]) : 10000;
  if (connections < 1 || roundTrips < 1) {
    std::fprintf(stderr, "usage: %s [connections] [round trips]\n", argv[0]);
    return 2;
  }

  DaemonProcess daemon;
  daemon.start();

  // 1. Connect to greeting, one connection after the other, each closed with "quit".
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(connections));
  for (int i = 0; i < connections; ++i) {
    auto start = Clock::now();
    int fd = connectTo(daemon.port());
    DaemonProcess::sendAll(fd, "KILN\n");
    std::string buffer;
    if (!readFinal(fd, buffer)) {
      std::fprintf(stderr, "no greeting on connection %d\n", i);
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    DaemonProcess::sendAll(fd, "quit\n");
    readFinal(fd, buffer);
    ::close(fd);
  }
  std::printf("connect-to-greeting (KILN), %d connections: median %.0f us, p99 %.0f us\n",
              connections, percentile(micros, 0.5), percentile(micros, 0.99));

  // 2. Round trips on one connection, daemon and echo server alike, in alternating rounds so
  // that both see the same load of the machine; the best round of each counts.
  int fd = connectTo(daemon.port());
  DaemonProcess::sendAll(fd, "KILN\n");
  std::string greeting;
  readFinal(fd, greeting);
  EchoServer echo;
  int echoFd = connectTo(echo.port());
  double daemonRate = 0;
  double echoRate = 0;
  for (int round = 0; round < 7; ++round) {
    daemonRate = std::max(daemonRate, roundTripsPerSecond(fd, roundTrips));
    echoRate = std::max(echoRate, roundTripsPerSecond(echoFd, roundTrips));
  }
  ::close(fd);
  ::close(echoFd);
  std::printf("noop round trips: daemon %.0f/s, echo server %.0f/s, ratio %.2f (target >= 0.5)\n",
              daemonRate, echoRate, daemonRate / echoRate);
  return 0;
}
