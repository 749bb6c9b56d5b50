/*
 * Plays the dvd+rw-format command on a virtual drive: it reads the options, checks that a writer
 * with a DVD+RW is meant, wipes the disc and prints the progress. The disc is already wiped and
 * saved as formatted before the first progress line appears, so stopping the program during the
 * progress does not bring the old sessions back.
 */
#include "DvdFormat.h"

#include <cstdio>

#include "Failure.h"
#include "Medium.h"
#include "Pacer.h"

namespace vdrive {

int DvdFormat::run() {
  std::printf(
      "* BD/DVD\xC2\xB1RW/-RAM format utility by the Kilnhost virtual drive, version 7.1.\n");
  std::string device;
  for (const std::string& a : args_) {
    if (a == "-help" || a == "--help" || a == "-h") {
      std::printf("- usage: dvd+rw-format [-force[=full]] [-lead-out|-blank[=full]] /dev/dvd\n");
      return 0;
    }
    if (startsWith(a, "-force") || startsWith(a, "-blank") || a == "-lead-out" ||
        startsWith(a, "-ssa")) {
      continue;  // accepted: a virtual disc formats the same way
    }
    if (startsWith(a, "-")) throw Failure(":-( unknown option " + a, 1);
    device = a;
  }
  if (device.empty()) {
    std::printf("- usage: dvd+rw-format [-force[=full]] [-lead-out|-blank[=full]] /dev/dvd\n");
    return 1;
  }
  Bus bus;
  int drive = bus.table().find(device);
  // `find` also accepts a bare drive number such as 0, so the second test is what limits this
  // command to device files and addresses.
  if (drive < 0 || !DriveTable::looksLikeDevice(device)) {
    throw Failure(
        format(":-( unable to open64(\"%s\",O_RDONLY): No such file or directory", device.c_str()),
        1);
  }
  DriveState state;
  std::optional<Sense> notReady = bus.testUnitReady(drive, state, true);
  if (notReady && notReady->qual == 0x08)
    throw Failure(":-( " + device + ": the drive is busy writing", 1);
  if (notReady) throw Failure(":-( no media mounted, exiting...", 1);
  if (!bus.info(drive).writer || state.kind != "DVD+RW") {
    throw Failure(":-( mounted media doesn't appear to be DVD\xC2\xB1RW or DVD-RAM", 1);
  }
  std::printf("* 4.7GB DVD+RW media detected.\n");
  std::fflush(stdout);
  {
    StateLock lock(bus.dir());
    // The state is loaded and checked for a writer again under this lock, since another process
    // may have changed it after the readiness test. The block ends before the progress, so the
    // lock is not held during the paced waits.
    DriveState fresh = bus.load(drive);
    bus.checkNotBusy(drive, fresh);
    bus.wipe(drive);
    fresh.sessions.clear();
    fresh.formatted = true;
    bus.save(drive, fresh);
  }
  // A format of a fresh disc runs in the drive for a while; the progress comes in steps.
  Pacer pacer(1.0, 1, bus.settings().pace);
  // Twenty-one lines, from 0 to 100 percent, with the pacer going from 0 to 20.
  for (int step = 0; step <= 100; step += 5) {
    pacer.wait(step / 5);
    std::printf("* formatting %.1f%%\n", static_cast<double>(step));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace vdrive
