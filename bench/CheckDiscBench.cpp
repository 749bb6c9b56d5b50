// check-disc's reading of a disc image (libisofs for the tree, every file read in large
// pieces and hashed with SHA-256) against `cat IMAGE | sha256sum`, measured in the same run:
//
//  1. mkisofs makes an ISO image of a tree of eight files of the given total size (1 GB by
//     default), and the image is read once so that both find it in the page cache;
//  2. the shell pipeline and DiscReader::readFiles run in turns, each several times; the
//     best time of each counts.
//
// Prints MB/s for both and the ratio check-disc / pipeline (target >= 0.9).
//
//   kiln_bench_check_disc [MB] [rounds]   (defaults: 1024, 3)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/DiscCheck.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file of `mb` megabytes of varied bytes (not zeros, which a file system may keep sparse).
void writeData(const std::string& path, long mb, uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);  // 1 MB
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (long m = 0; m < mb; ++m) {
    for (uint64_t& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size() * sizeof(uint64_t)));
  }
}

// The wall time of `command` run by the shell, its output discarded; negative on failure.
double timeShell(const std::string& command) {
  const auto start = Clock::now();
  const int status = std::system((command + " >/dev/null").c_str());
  if (status != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char pattern[] = "/tmp/kiln-bench-check-disc-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  const std::string tree = dir + "/tree";
  const std::string image = dir + "/disc.iso";
  fs::create_directories(tree);
  for (int i = 0; i < 8; ++i) writeData(tree + "/part-" + std::to_string(i), mb / 8, i);
  if (timeShell("mkisofs -quiet -r -J -o " + image + " " + tree) < 0) {
    std::fprintf(stderr, "mkisofs failed\n");
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(tree);
  const double mbs = static_cast<double>(fs::file_size(image)) / (1024.0 * 1024.0);

  timeShell("cat " + image);  // into the page cache
  double bestPipe = 1e9, bestCheck = 1e9;
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    const double pipe = timeShell("cat " + image + " | sha256sum");
    ok = ok && pipe > 0;
    bestPipe = std::min(bestPipe, pipe);
    const auto start = Clock::now();
    DiscReader reader(image);
    const std::vector<DiscFile> files = reader.readFiles();
    bestCheck = std::min(bestCheck, std::chrono::duration<double>(Clock::now() - start).count());
    ok = ok && files.size() == 8 && std::all_of(files.begin(), files.end(), [](const DiscFile& f) {
           return f.state == DiscFile::State::Read;
         });
  }
  std::printf("image: %.0f MB, best of %d rounds\n", mbs, rounds);
  std::printf("cat | sha256sum: %8.1f MB/s (%.3f s)\n", mbs / bestPipe, bestPipe);
  std::printf("check-disc:      %8.1f MB/s (%.3f s)\n", mbs / bestCheck, bestCheck);
  std::printf("ratio check-disc / pipeline: %.2f (target >= 0.9)\n", bestPipe / bestCheck);
  if (!ok) std::printf("a run failed or did not read every file\n");
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
