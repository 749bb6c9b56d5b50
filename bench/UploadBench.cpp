// Upload throughput of the daemon against a raw loopback copy, measured in the same run:
//
//  1. raw: a client sends the bytes over a loopback TCP connection to a thread that reads
//     them and writes them to a file (plain read()/write() with a 64 KB buffer), in the
//     same directory tree the daemon's spool lives in;
//  2. daemon: the same bytes as "putFile" uploads to the real binary, one client alone and
//     then four clients at once, each in a session of its own.
//
// Prints MB/s for both (median of the rounds, with the slowest and fastest round) and the
// ratio daemon / raw (target >= 0.9), first on all cores and then on two (CPUs 0 and 1, as
// `taskset -c 0,1` would; the daemon is started again there). Then, once, the rate of an
// audio track through its converter ("putTrack wav" through sox, "putTrack mp3" through
// mpg123), which the decoders bound, not the upload.
//
//   kiln_bench_upload [MB per client] [rounds]   (defaults: 256, 3)
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "UploadRates.h"
#include "daemon/DaemonProcess.h"
#include "support/Loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 64 * 1024;

// Sends `total` bytes of `pattern` in chunks.
void sendBytes(int fd, const std::string& pattern, size_t total) {
  size_t sent = 0;
  while (sent < total) {
    size_t n = std::min(pattern.size(), total - sent);
    DaemonProcess::sendAll(fd, pattern.substr(0, n));
    sent += n;
  }
}

// One raw copy: a listening socket whose single connection is read into `path`.
double rawCopySeconds(const std::vector<std::string>& paths, size_t bytesEach,
                      const std::string& pattern) {
  sockaddr_in address;
  int listener = loopbackListener(address);
  if (listener < 0) {
    std::perror("raw listener");
    std::exit(1);
  }
  const size_t clients = paths.size();
  std::vector<std::thread> threads;
  auto start = Clock::now();
  std::thread acceptor([&] {
    for (size_t i = 0; i < clients; ++i) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      threads.emplace_back([fd, i, &paths, bytesEach] {
        int out = ::open(paths[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<char> buffer(kChunk);
        size_t got = 0;
        while (got < bytesEach) {
          ssize_t n = ::read(fd, buffer.data(), buffer.size());
          if (n <= 0) break;
          if (::write(out, buffer.data(), static_cast<size_t>(n)) != n) std::exit(1);
          got += static_cast<size_t>(n);
        }
        ::close(out);
        DaemonProcess::sendAll(fd, "OK\n");
        ::close(fd);
      });
    }
  });
  std::vector<std::thread> senders;
  for (size_t i = 0; i < clients; ++i) {
    senders.emplace_back([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::exit(1);
      sendBytes(fd, pattern, bytesEach);
      char c;
      while (::read(fd, &c, 1) == 1 && c != '\n') {
      }
      ::close(fd);
    });
  }
  for (auto& t : senders) t.join();
  acceptor.join();
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(listener);
  return seconds;
}

// A connection to the daemon with an open (temporary) session.
int sessionConnection(DaemonProcess& daemon) {
  int fd = daemon.rawConnect();
  DaemonProcess::sendAll(fd, "KILN\n");
  if (DaemonProcess::readReply(fd).final.rfind("OK", 0) != 0) std::exit(1);
  DaemonProcess::sendAll(fd, "newSession\n");
  if (DaemonProcess::readReply(fd).final.rfind("OK", 0) != 0) std::exit(1);
  return fd;
}

double daemonUploadSeconds(DaemonProcess& daemon, int clients, size_t bytesEach,
                           const std::string& pattern, int round) {
  std::vector<int> fds;
  for (int i = 0; i < clients; ++i) fds.push_back(sessionConnection(daemon));
  std::atomic<bool> failed{false};
  std::vector<std::thread> senders;
  auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    senders.emplace_back([&, i] {
      int fd = fds[static_cast<size_t>(i)];
      DaemonProcess::sendAll(
          fd, "putFile f" + std::to_string(round) + " " + std::to_string(bytesEach) + " 644 0\n");
      sendBytes(fd, pattern, bytesEach);
      RawReply r = DaemonProcess::readReply(fd);
      if (r.final != "OK file stored") {
        std::fprintf(stderr, "upload failed: %s\n", r.final.c_str());
        failed = true;
      }
    });
  }
  for (auto& t : senders) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : fds) {
    DaemonProcess::sendAll(fd, "quit\n");
    DaemonProcess::readReply(fd);
    ::close(fd);
  }
  if (failed) std::exit(1);
  return seconds;
}

void startDaemon(DaemonProcess& daemon, size_t mb, int rounds) {
  const int sessionMB = static_cast<int>(mb) * (rounds + 1) + 16;
  daemon.addConfigLine("logLevel=1");
  daemon.addConfigLine("maxMBytesPerSession=" + std::to_string(sessionMB));
  daemon.addConfigLine("maxMBytesInSpoolDir=" + std::to_string(8 * sessionMB));
  daemon.addConfigLine("maxOpenSessions=8");
  daemon.start();
}

// One table: one client, then four at once, each against the raw copy of the same round.
void uploadTable(const char* cores, size_t mb, int rounds, const std::string& pattern) {
  const size_t bytesEach = mb * 1024 * 1024;
  DaemonProcess daemon;
  startDaemon(daemon, mb, rounds);
  const std::string rawDir = daemon.path("raw");
  std::filesystem::create_directories(rawDir);
  std::printf("%s: upload of %zu MB per client, median of %d rounds (slowest-fastest)\n", cores, mb,
              rounds);
  std::printf("%-8s %24s %24s %8s\n", "clients", "raw MB/s", "daemon MB/s", "ratio");
  for (int clients : {1, 4}) {
    std::vector<double> raw;
    std::vector<double> up;
    for (int round = 0; round < rounds; ++round) {
      std::vector<std::string> paths;
      for (int i = 0; i < clients; ++i) paths.push_back(rawDir + "/f" + std::to_string(i));
      raw.push_back(rawCopySeconds(paths, bytesEach, pattern));
      for (const std::string& p : paths) std::filesystem::remove(p);
      up.push_back(daemonUploadSeconds(daemon, clients, bytesEach, pattern, round));
    }
    const double total = static_cast<double>(mb) * clients;
    const Rates r = rates(total, raw);
    const Rates u = rates(total, up);
    std::printf("%-8d %8.1f (%6.1f-%6.1f) %8.1f (%6.1f-%6.1f) %8.2f\n", clients, r.median,
                r.slowest, r.fastest, u.median, u.slowest, u.fastest, u.median / r.median);
    std::fflush(stdout);
  }
}

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// One "putTrack" of the audio file `path` as `type` on a new connection; its seconds.
double trackSeconds(DaemonProcess& daemon, const std::string& type, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int fd = sessionConnection(daemon);
  auto start = Clock::now();
  DaemonProcess::sendAll(fd, "putTrack " + type + " " + std::to_string(data.size()) + "\n");
  DaemonProcess::sendAll(fd, data);
  RawReply r = DaemonProcess::readReply(fd);
  // The track is finished (the rest converted, its header written) when the session closes.
  DaemonProcess::sendAll(fd, "closeSession\n");
  RawReply closed = DaemonProcess::readReply(fd);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  DaemonProcess::sendAll(fd, "quit\n");
  DaemonProcess::readReply(fd);
  ::close(fd);
  if (r.final != "OK file stored" || closed.final.rfind("OK", 0) != 0) {
    std::fprintf(stderr, "audio upload failed: %s %s\n", r.final.c_str(), closed.final.c_str());
    return -1;
  }
  return seconds;
}

// Ten minutes of CD audio through the converters, once: MB/s of the uploaded file and how
// many times faster than playing it.
void audioRates() {
  DaemonProcess daemon;
  startDaemon(daemon, 256, 1);
  const int seconds = 600;
  const std::string wav = daemon.path("tone.wav");
  const std::string mp3 = daemon.path("tone.mp3");
  if (!run("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth " + std::to_string(seconds) +
           " sine 440")) {
    std::printf("audio: sox cannot make the test tone, skipped\n");
    return;
  }
  const bool haveMP3 = run("lame --quiet -b 128 '" + wav + "' '" + mp3 + "'");
  std::printf("audio: %d s of CD audio, one putTrack each\n", seconds);
  for (const auto& [type, path] : {std::pair{"wav", wav}, std::pair{"mp3", mp3}}) {
    if (std::string(type) == "mp3" && !haveMP3) {
      std::printf("%-8s lame is missing, skipped\n", type);
      continue;
    }
    double s = trackSeconds(daemon, type, path);
    if (s <= 0) continue;
    const double mb = static_cast<double>(std::filesystem::file_size(path)) / (1024 * 1024);
    std::printf("%-8s %8.1f MB in %6.2f s: %8.1f MB/s, %6.0f times real time\n", type, mb, s,
                mb / s, seconds / s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string pattern(kChunk, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 131 + 7);

  onAllCoresThenTwo([&](const char* where) { uploadTable(where, mb, rounds, pattern); });
  audioRates();
  return 0;
}
