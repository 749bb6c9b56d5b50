/*
 * Replaces the virtual drive named by -M or -prev-session with its disc image and then becomes
 * genisoimage; other arguments, and values that don't look like a device, go through unchanged.
 */
#include "Mkisofs.h"

#include "DiscImage.h"
#include "Exec.h"
#include "Failure.h"

namespace vdrive {

std::vector<std::string> Mkisofs::mapPrevious(const Bus& bus, std::vector<std::string> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string* target = nullptr;
    std::string value;
    if ((args[i] == "-M" || args[i] == "-prev-session") && i + 1 < args.size()) {
      target = &args[i + 1];
      value = *target;
      // Skips the value, so that it isn't examined as an option on the next turn.
      ++i;
    } else if (startsWith(args[i], "-M") && args[i].size() > 2) {
      // -Mdevice, one word
      value = args[i].substr(2);
      if (!DriveTable::looksLikeDevice(value)) continue;
      int drive = bus.table().find(value);
      if (drive < 0) throw Failure("no virtual drive " + value + " for -M", 1);
      args[i] = "-M" + bus.imagePath(drive);
      continue;
    }
    if (!target || !DriveTable::looksLikeDevice(value)) continue;
    int drive = bus.table().find(value);
    if (drive < 0) throw Failure("no virtual drive " + value + " for -M", 1);
    std::string image = bus.imagePath(drive);
    DiscImage(image, true);  // a medium never written reads as zeros
    *target = image;
  }
  return args;
}

void Mkisofs::run() {
  Bus bus;
  // The mapping runs before the process is replaced, so an unknown drive still ends in a Failure.
  execProgram(realMkisofs(), mapPrevious(bus, args_));
}

}  // namespace vdrive
