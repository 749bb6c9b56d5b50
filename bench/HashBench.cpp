// SHA-256 of what a disc holds, as the catalogue makes it (discHashes::fileSha256, OpenSSL's
// EVP interface, one thread), against `sha256sum` and `openssl dgst -sha256` of the same file
// in the same run, the file in the page cache for all three. Prints the three rates and the
// catalogue's against each (target: 1 GB/s or more, and no slower than the tools).
//
//   kiln_bench_hash [MEGABYTES] [DIRECTORY]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "jobs/DiscHashes.h"

namespace {

int shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <class F>
double seconds(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 1024;
  const std::string base = argc > 2 ? argv[2] : ".";
  const std::string file = base + "/kiln-bench-hash.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 88172645463325252ull;
    for (int64_t mb = 0; mb < megabytes; ++mb) {
      for (uint64_t& w : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        w = x;
      }
      out.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
    }
  }
  // Into the page cache, as an uploaded session is.
  shell("cat '" + file + "' > /dev/null");

  struct Way {
    const char* name;
    double best = 1e9;
  };
  Way ours{"catalogue (OpenSSL EVP, one thread)"};
  Way sum{"taskset -c 0 sha256sum"};
  Way dgst{"taskset -c 0 openssl dgst -sha256"};
  std::string digest;
  // Best of three of each, in turns so that the machine's load falls on all alike.
  for (int run = 0; run < 3; ++run) {
    ours.best = std::min(ours.best, seconds([&] {
                           int64_t bytes = 0;
                           digest = discHashes::fileSha256(file, 0, -1, bytes);
                         }));
    sum.best = std::min(
        sum.best, seconds([&] { shell("taskset -c 0 sha256sum '" + file + "' > /dev/null"); }));
    dgst.best = std::min(dgst.best, seconds([&] {
                           shell("taskset -c 0 openssl dgst -sha256 '" + file + "' > /dev/null");
                         }));
  }
  // The same digest as the tool's, or the figures mean nothing.
  std::string check = "test \"$(sha256sum '" + file + "' | cut -c1-64)\" = " + digest;
  const bool same = shell(check) == 0;
  ::unlink(file.c_str());
  const double mb = static_cast<double>(megabytes) * 1048576.0 / 1e6;
  std::printf("SHA-256 of %lld MiB in the page cache, best of 3:\n",
              static_cast<long long>(megabytes));
  for (const Way* w : {&ours, &sum, &dgst}) {
    std::printf("  %-40s %8.0f MB/s\n", w->name, mb / w->best);
  }
  std::printf("  catalogue / sha256sum       %.2f\n", sum.best / ours.best);
  std::printf("  catalogue / openssl dgst    %.2f\n", dgst.best / ours.best);
  std::printf("  digest %s\n", same ? "agrees with sha256sum" : "DIFFERS from sha256sum");
  return same ? 0 : 1;
}
