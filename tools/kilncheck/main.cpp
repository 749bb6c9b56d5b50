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
//
// Installed set-user-id root, so that members of the service's group can read a writer they
// may not open themselves, it uses root for that alone: an optical drive (DEVICE, or a reader's
// device as SOURCE) is opened first, then root is given up for good, and every other SOURCE or
// DEVICE, file or device, and everything below a source tree are opened with the caller's own
// rights. What the caller cannot open is reported as such, without a word of what it holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cdio/logging.h>

#include "Disc.h"
#include "ImageCompare.h"
#include "IsoVolume.h"
#include "Privileges.h"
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

  // Root opens the drives, and nothing else: a reader's device as the master of a copy, the
  // writer's device. Nothing has been read when root is given up.
  std::string error;
  const int drive = openOpticalDrive(device);
  const int reader = openOpticalDrive(source);
  if (!dropRootForGood(error)) {
    if (drive >= 0) ::close(drive);
    if (reader >= 0) ::close(reader);
    return report.fail(error);
  }
  Disc master;
  if (reader >= 0 && !master.adopt(reader, source, error)) return report.fail(error);
  Disc disc;
  if (drive >= 0 ? !disc.adopt(drive, device, error) : !disc.open(device, error)) {
    return report.fail(error);
  }
  disc.setSpeed(maxSpeed);

  // Any other source opens for the caller, a tree as much as a file, or it is not compared.
  bool tree = false;
  if (reader < 0) {
    struct stat st;
    const int sourceFd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (sourceFd < 0) return report.fail("cannot open " + source + ": " + std::strerror(errno));
    const bool examined = ::fstat(sourceFd, &st) == 0;
    const int examineError = errno;
    ::close(sourceFd);
    if (!examined) return report.fail("cannot examine " + source + ": " + std::strerror(examineError));
    tree = S_ISDIR(st.st_mode);
  }
  report.progress();
  if (tree) {
    IsoVolume volume;
    if (!volume.open(disc, disc.lastSessionStart(), error)) return report.fail(error);
    TreeCompare compare(disc, volume, report);
    if (!compare.run(source, error)) return report.fail(error);
  } else {
    if (reader < 0 && !master.open(source, error)) return report.fail(error);
    master.setSpeed(maxSpeed);
    ImageCompare image(master, disc, report);
    if (!image.run(error)) return report.fail(error);
  }
  return report.finish(source, device);
}
