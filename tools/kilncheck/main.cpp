// Kilncheck [maxSpeed=N] SOURCE DEVICE
//
// Verifies a written disc. SOURCE is the directory tree the disc was made from, an ISO image
// file that was written, or a reader's device file holding the master of a copy; DEVICE is the
// writer's device file or a file holding the disc's bytes. A tree is compared file by file
// with the ISO 9660 file system of the disc's last session, an image byte for byte.
//
// Output: a line "N MB compared" at least once per megabyte, a line "error: PATH: ..." for
// each difference, and a last line that says whether the disc matches and, if not, why.
// Exit status: 0 when the disc matches, 1 when it differs, 2 when the comparison could not
// be made (usage, unreadable source or disc, no file system on the disc).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cdio/logging.h>

#include "Disc.h"
#include "ImageCompare.h"
#include "IsoVolume.h"
#include "Report.h"
#include "TreeCompare.h"

namespace {

// libcdio's own warnings are not lines the daemon should read; our messages say the same.
void quietLog(cdio_log_level_t, const char*) {}

int usage(Report& report) {
  return report.fail("usage: Kilncheck [maxSpeed=N] SOURCE DEVICE");
}

}  // namespace

int main(int argc, char** argv) {
  Report report(stdout);
  cdio_log_set_handler(quietLog);
  int first = 1;
  int maxSpeed = 0;
  if (argc > 1 && std::strncmp(argv[1], "maxSpeed=", 9) == 0) {
    char* end = nullptr;
    long speed = std::strtol(argv[1] + 9, &end, 10);
    if (end == argv[1] + 9 || *end != '\0' || speed < 0 || speed > 1000) return usage(report);
    maxSpeed = static_cast<int>(speed);
    first = 2;
  }
  if (argc - first != 2) return usage(report);
  std::string source = argv[first];
  std::string device = argv[first + 1];

  std::string error;
  Disc disc;
  if (!disc.open(device, error)) return report.fail(error);
  disc.setSpeed(maxSpeed);

  struct stat st;
  if (::stat(source.c_str(), &st) != 0) {
    return report.fail("cannot open " + source + ": " + std::strerror(errno));
  }
  report.progress();
  if (S_ISDIR(st.st_mode)) {
    IsoVolume volume;
    if (!volume.open(disc, disc.lastSessionStart(), error)) return report.fail(error);
    TreeCompare tree(disc, volume, report);
    if (!tree.run(source, error)) return report.fail(error);
  } else {
    Disc master;
    if (!master.open(source, error)) return report.fail(error);
    master.setSpeed(maxSpeed);
    ImageCompare image(master, disc, report);
    if (!image.run(error)) return report.fail(error);
  }
  return report.finish(source, device);
}
