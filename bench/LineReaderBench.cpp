// Throughput of LineReader::readLine on writer progress output, against a plain read() loop
// over the same bytes through the same kind of pipe, measured in one run.
//
// The input imitates what the writing programs print while they burn: progress lines
// redrawn with carriage returns, percentages rewritten with runs of backspaces, and now and
// then a line ended by a line feed. A writer thread pushes it through a pipe; the reader
// side is either the line reader or a loop of 4096-byte reads (the line reader's own buffer
// size). Each side runs several rounds and the best round counts.
//
//   kiln_bench_linereader [megabytes] [rounds]     (defaults: 100 and 3)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/LineReader.h"

namespace {

struct Input {
  std::string bytes;
  long pieces = 0;  // pieces the line reader should hand out
};

Input makeInput(size_t targetBytes) {
  Input in;
  in.bytes.reserve(targetBytes + 256);
  char line[256];
  int track = 1;
  int total = 586;
  int written = 0;
  long n = 0;
  while (in.bytes.size() < targetBytes) {
    if (written == 0) {
      int len = std::snprintf(line, sizeof line,
                              "Track %02d: data  %4d MB\nStarting new track at sector: 0\n", track,
                              total);
      in.bytes.append(line, static_cast<size_t>(len));
      in.pieces += 2;
    }
    int fifo = 100 - static_cast<int>(n % 7);
    int buf = 99 - static_cast<int>(n % 13);
    double speed = 8.0 + static_cast<double>(n % 5) / 10.0;
    int len = std::snprintf(line, sizeof line,
                            "Track %02d: %4d of %4d MB written (fifo %3d%%) [buf %3d%%] %5.1fx.\r",
                            track, written, total, fifo, buf, speed);
    in.bytes.append(line, static_cast<size_t>(len));
    ++in.pieces;
    if (n % 16 == 0) {
      // A percentage counted up in place: "12%" then three backspaces, eight times over.
      for (int k = 0; k < 8; ++k) {
        len = std::snprintf(line, sizeof line, "%2d%%\b\b\b", 10 + k);
        in.bytes.append(line, static_cast<size_t>(len));
        ++in.pieces;
      }
      in.bytes += "done.\n";
      ++in.pieces;
    }
    ++n;
    if (++written > total) {
      in.bytes += "Fixating...\nFixating time:   22.113s\n";
      in.pieces += 2;
      written = 0;
      track = track % 99 + 1;
    }
  }
  return in;
}

// Feeds `bytes` into `fd` from a thread of its own and closes `fd` at the end.
std::thread startWriter(const std::string& bytes, int fd) {
  return std::thread([&bytes, fd] {
    size_t done = 0;
    while (done < bytes.size()) {
      size_t chunk = std::min<size_t>(65536, bytes.size() - done);
      ssize_t n = ::write(fd, bytes.data() + done, chunk);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
}

struct Round {
  double seconds;
  long count;  // bytes read by the plain loop, pieces returned by the line reader
};

template <typename ReadAll>
Round timeRound(const std::string& bytes, ReadAll readAll) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::exit(1);
  }
  auto begin = std::chrono::steady_clock::now();
  std::thread writer = startWriter(bytes, fds[1]);
  long count = readAll(fds[0]);
  auto end = std::chrono::steady_clock::now();
  writer.join();
  ::close(fds[0]);
  return {std::chrono::duration<double>(end - begin).count(), count};
}

long plainReadLoop(int fd) {
  char buffer[LineReader::kBufferSize];
  long total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return total;
    total += n;
  }
}

long lineReaderLoop(int fd, int timeoutSeconds) {
  LineReader reader(fd);
  long pieces = 0;
  size_t checksum = 0;
  while (const char* line = reader.readLine(timeoutSeconds)) {
    ++pieces;
    checksum += static_cast<unsigned char>(line[0]);
  }
  // Keeps the loop from being reduced to nothing.
  if (checksum == 1) std::puts("");
  return pieces;
}

double mbPerSecond(size_t bytes, double seconds) {
  return static_cast<double>(bytes) / 1e6 / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 100;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (megabytes == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [megabytes] [rounds]\n", argv[0]);
    return 2;
  }
  Input in = makeInput(megabytes * 1000 * 1000);
  const size_t size = in.bytes.size();
  std::printf("input: %zu bytes, %ld pieces, %d rounds each\n", size, in.pieces, rounds);
#ifndef __OPTIMIZE__
  std::printf("note: built without optimisation; configure with CMAKE_BUILD_TYPE=Release\n");
#endif

  double plainBest = 1e30;
  double lineBest = 1e30;
  double lineTimeoutBest = 1e30;
  long linePieces = 0;
  for (int r = 0; r < rounds; ++r) {
    Round plain = timeRound(in.bytes, plainReadLoop);
    if (static_cast<size_t>(plain.count) != size) {
      std::fprintf(stderr, "plain loop read %ld of %zu bytes\n", plain.count, size);
      return 1;
    }
    plainBest = std::min(plainBest, plain.seconds);
    Round line = timeRound(in.bytes, [](int fd) { return lineReaderLoop(fd, 0); });
    lineBest = std::min(lineBest, line.seconds);
    linePieces = line.count;
    // With a time-out every refill first waits for the descriptor, as the parsers read.
    Round timed = timeRound(in.bytes, [](int fd) { return lineReaderLoop(fd, 60); });
    lineTimeoutBest = std::min(lineTimeoutBest, timed.seconds);
  }

  double plainRate = mbPerSecond(size, plainBest);
  double lineRate = mbPerSecond(size, lineBest);
  double timedRate = mbPerSecond(size, lineTimeoutBest);
  // Pieces can differ slightly from the count made while generating: a backspace run that
  // a pipe read splits in two gives one more piece.
  std::printf("line reader pieces: %ld (generated %ld)\n", linePieces, in.pieces);
  std::printf("plain read() loop:          %8.1f MB/s\n", plainRate);
  std::printf("LineReader::readLine(0):    %8.1f MB/s\n", lineRate);
  std::printf("LineReader::readLine(60):   %8.1f MB/s\n", timedRate);
  std::printf("ratio readLine(0)/plain:    %8.2f\n", lineRate / plainRate);
  std::printf("ratio readLine(60)/plain:   %8.2f\n", timedRate / plainRate);
  return 0;
}
