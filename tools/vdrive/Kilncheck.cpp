/*
 * Swaps virtual drive names for their disc images in the argument list, then becomes the real
 * verify program.
 */
#include "Kilncheck.h"

#include <unistd.h>

#include "Bus.h"
#include "DiscImage.h"
#include "Exec.h"
#include "Failure.h"

namespace vdrive {

void Kilncheck::run() {
  std::string program = ownDirectory(argv0_) + "/Kilncheck";
  if (::access(program.c_str(), X_OK) != 0) {
    throw Failure("error: " + program +
                      " is missing: Kilncheck-dummy runs the verify program Kilncheck installed "
                      "beside it",
                  2);
  }
  Bus bus;
  std::vector<std::string> args = args_;
  for (std::string& a : args) {
    // maxSpeed= arguments are left alone whatever looksLikeDevice() says.
    if (!DriveTable::looksLikeDevice(a) || startsWith(a, "maxSpeed=")) continue;
    int drive = bus.table().find(a);
    if (drive < 0) throw Failure("error: no virtual drive " + a, 2);
    std::string image;
    {
      // The lock ends with this block, before the process is replaced; it covers the medium check
      // and the opening of the image, not the verification itself.
      StateLock lock(bus.dir());
      DriveState state = bus.load(drive);
      if (!state.hasMedium() || state.trayOpen) throw Failure("error: no medium in " + a, 2);
      image = bus.imagePath(drive);
      DiscImage(image, true);  // a medium never written reads as zeros
    }
    a = image;
  }
  execProgram(program, args);
}

}  // namespace vdrive
