// A disc as the verify program reads it: the fuzzer's bytes are the disc from its sixteenth
// block on, where the volume descriptors start (the blocks before are a hole, as the system
// area of a data disc is empty). The chain of sessions, the volume descriptors, every
// directory record with its Rock Ridge entries and continuation areas, and the names are read
// as a comparison with a small source tree reads them.
#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "Disc.h"
#include "FuzzSupport.h"
#include "IsoName.h"
#include "IsoVolume.h"
#include "Report.h"
#include "TreeCompare.h"

namespace {

constexpr off_t kDescriptorsStart = 16 * Disc::kBlock;

/// The source the disc is compared with: a file, a directory with a file, made once.
const std::string& sourceTree() {
  static const std::string tree = [] {
    std::string root = fuzz::workDir() + "/source";
    ::mkdir(root.c_str(), 0700);
    ::mkdir((root + "/Docs").c_str(), 0700);
    const uint8_t text[] = "read me\n";
    fuzz::writeBytes(root + "/README", text, sizeof text - 1);
    fuzz::writeBytes(root + "/Docs/notes.txt", text, sizeof text - 1);
    return root;
  }();
  return tree;
}

bool writeDisc(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd, data + done, size - done, kDescriptorsStart + static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* nowhere = std::fopen("/dev/null", "w");
  const std::string path = fuzz::workDir() + "/disc.img";
  if (!writeDisc(path, data, size)) return 0;
  std::string error;
  Disc disc;
  if (!disc.open(path, error)) return 0;
  IsoVolume volume;
  if (!volume.open(disc, disc.lastSessionStart(), error)) return 0;
  std::vector<IsoEntry> entries;
  if (volume.list(volume.root(), entries, error)) {
    for (const IsoEntry& e : entries) {
      std::string key = IsoName::of(e.name, e.directory);
      (void)IsoName::isClashFormOf(e.name, key);
      (void)IsoName::isClashFormOf(key, e.name);
    }
  }
  Report report(nowhere);
  TreeCompare tree(disc, volume, report);
  (void)tree.run(sourceTree(), error);
  return 0;
}
