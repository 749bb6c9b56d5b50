// Kilncheck's byte-for-byte comparison of an ISO image against `cmp` of the same two files,
// measured in the same run:
//
//  1. genisoimage makes an ISO image of a file of the given size (1 GB by default) and the
//     image is copied, so the two files are equal and both in the page cache;
//  2. `cmp IMAGE COPY` and `Kilncheck IMAGE COPY` run in turns, each several times; the best
//     time of each counts.
//
// Prints MB/s for both, the ratio Kilncheck / cmp (target >= 0.8), and Kilncheck's largest
// resident size for the full image and for a 64 MB one (it must not grow with the image).
//
//   kiln_bench_kilncheck [MB] [rounds]   (defaults: 1024, 3)
#include <sys/resource.h>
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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Timing {
  double seconds = 0;
  long maxRssKB = 0;
  int status = -1;
};

// Runs `argv` with its output discarded; the wall time, its exit status and its peak RSS.
Timing runQuiet(const std::vector<std::string>& argv) {
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Timing t;
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  t.maxRssKB = usage.ru_maxrss;
  t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return t;
}

// A file of `mb` megabytes of varied bytes (not zeros, which a file system may keep sparse).
void writeData(const std::string& path, long mb) {
  std::ofstream out(path, std::ios::binary);
  std::vector<uint64_t> block(1 << 17);  // 1 MB
  uint64_t x = 0x9E3779B97F4A7C15ull;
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

// An ISO image holding one file of `mb` megabytes, and an identical copy of it.
bool makePair(const std::string& dir, long mb, std::string& image, std::string& copy) {
  std::string tree = dir + "/tree-" + std::to_string(mb);
  fs::create_directories(tree);
  writeData(tree + "/data.bin", mb);
  image = dir + "/image-" + std::to_string(mb) + ".iso";
  copy = dir + "/copy-" + std::to_string(mb) + ".iso";
  Timing made = runQuiet({"genisoimage", "-quiet", "-rational-rock", "-o", image, tree});
  fs::remove_all(tree);
  if (made.status != 0) return false;
  fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long mb = argc > 1 ? std::atol(argv[1]) : 1024;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string kilncheck = KILNCHECK_BINARY;

  char pattern[] = "/tmp/kiln-bench-kilncheck-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  std::string dir = pattern;
  std::string image, copy, smallImage, smallCopy;
  if (!makePair(dir, mb, image, copy) || !makePair(dir, 64, smallImage, smallCopy)) {
    std::fprintf(stderr, "genisoimage failed\n");
    fs::remove_all(dir);
    return 1;
  }
  double bytes = static_cast<double>(fs::file_size(image));

  // Both files read once before timing, so every run finds them in the page cache.
  runQuiet({"cmp", image, copy});
  double bestCmp = 1e9, bestKilncheck = 1e9;
  long rss = 0;
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    Timing c = runQuiet({"cmp", image, copy});
    Timing k = runQuiet({kilncheck, image, copy});
    ok = ok && c.status == 0 && k.status == 0;
    bestCmp = std::min(bestCmp, c.seconds);
    bestKilncheck = std::min(bestKilncheck, k.seconds);
    rss = std::max(rss, k.maxRssKB);
  }
  Timing small = runQuiet({kilncheck, smallImage, smallCopy});
  ok = ok && small.status == 0;

  double mbs = bytes / (1024.0 * 1024.0);
  std::printf("image: %.0f MB, best of %d rounds\n", mbs, rounds);
  std::printf("cmp:       %8.1f MB/s (%.3f s)\n", mbs / bestCmp, bestCmp);
  std::printf("Kilncheck: %8.1f MB/s (%.3f s)\n", mbs / bestKilncheck, bestKilncheck);
  std::printf("ratio Kilncheck / cmp: %.2f (target >= 0.8)\n", bestCmp / bestKilncheck);
  std::printf("Kilncheck max RSS: %ld KB for %.0f MB, %ld KB for 64 MB\n", rss, mbs, small.maxRssKB);
  if (!ok) std::printf("a comparison did not report the files equal\n");
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
