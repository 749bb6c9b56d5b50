// Writing at pace 0 against a plain copy: a 512 MB image piped through
// `cdrecord-dummy -data -` into a virtual CD-R, and `cat image > file` on the same file system,
// in the same run. Prints both throughputs and their ratio (the virtual drive should not be the
// bottleneck of a burn: target 0.9 or more).
//
//   kiln_bench_vdrive [MEGABYTES] [DIRECTORY]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

int shell(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Seconds one run of `command` takes, after the dirty pages of earlier runs went to disk.
double timed(const std::string& command) {
  shell("sync");
  auto start = std::chrono::steady_clock::now();
  if (shell(command) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 512;
  std::string base = argc > 2 ? argv[2] : ".";
  std::string dir = base + "/kiln-bench-vdrive";
  shell("rm -rf '" + dir + "'");
  ::mkdir(dir.c_str(), 0755);
  std::string image = dir + "/image.iso", copy = dir + "/copy.iso";
  std::string env = "KilnhostVdrive='" + dir + "/state' PATH='" KILN_TOOLS_BIN "':\"$PATH\" ";

  // An image without runs of zeros, so that neither side gains from holes.
  {
    std::ofstream out(image, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = 88172645463325252ull;
    for (int64_t mb = 0; mb < megabytes; ++mb) {
      for (uint64_t& w : block) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        w = x | 0x0101010101010101ull;
      }
      out.write(reinterpret_cast<const char*>(block.data()), block.size() * 8);
    }
  }
  int64_t sectors = megabytes * 512;
  shell(env + "kiln-vdrive set pace 0 && " + env + "kiln-vdrive set autoload off");

  // Best of three runs of each, taken in turns so that the machine's load falls on all alike.
  const int runs = 3;
  const std::string write =
      "cdrecord-dummy dev=0,0,0 tsize=" + std::to_string(sectors) + "s -data -";
  struct Way {
    const char* name;
    std::string command;
    bool drive;
    double best = 1e9;
  };
  std::vector<Way> ways = {
      {"cat image > file", "cat '" + image + "' > '" + copy + "'", false},
      {"cat image | cdrecord-dummy -data -",
       "cat '" + image + "' | " + env + write + " > /dev/null", true},
      {"cat image | cat > file (the pipe alone)", "cat '" + image + "' | cat > '" + copy + "'",
       false},
      {"cdrecord-dummy -data - < image", env + write + " < '" + image + "' > /dev/null", true},
  };
  for (int i = 0; i < runs; ++i) {
    for (Way& way : ways) {
      shell("rm -f '" + copy + "'");
      if (way.drive) shell(env + "kiln-vdrive insert 0 CD-R");
      double t = timed(way.command);
      if (t < way.best) way.best = t;
      if (way.drive && shell("cmp -s '" + image + "' \"$(" + env + "kiln-vdrive image 0)\"") != 0) {
        std::fprintf(stderr, "the disc image differs from the written image\n");
        return 1;
      }
    }
  }
  std::printf("image: %lld MB, best of %d runs, in %s\n", static_cast<long long>(megabytes), runs,
              dir.c_str());
  for (const Way& way : ways) {
    std::printf("%-42s %8.1f MB/s (%.3f s)\n", way.name, megabytes / way.best, way.best);
  }
  std::printf("ratio, piped drive : cat > file:   %.2f (target 0.90 or more)\n",
              ways[0].best / ways[1].best);
  std::printf("ratio, piped drive : piped cat:    %.2f\n", ways[2].best / ways[1].best);
  std::printf("ratio, drive from file : cat > file: %.2f\n", ways[0].best / ways[3].best);
  shell("rm -rf '" + dir + "'");
  return 0;
}
