#include "Bus.h"

#include <dirent.h>
#include <unistd.h>

#include "Failure.h"
#include "OutputTray.h"

namespace vdrive {

Bus::Bus() : Bus(StateDir::locate()) {}

Bus::Bus(const std::string& stateDir) : dir_(stateDir), table_(DriveTable::load(dir_)) {}

int Bus::resolve(const std::string& name) const {
  int drive = table_.find(name);
  if (drive < 0) throw Failure("no virtual drive " + name + " (see kiln-vdrive status)");
  return drive;
}

std::string Bus::trackPath(int drive, int track) const {
  return driveDir(drive) + format("/track-%02d.wav", track);
}

bool Bus::autoload(int drive, DriveState& state, const Settings& settings) const {
  if (!settings.autoload || state.busy()) return false;
  const DriveInfo& d = info(drive);
  if (!state.hasMedium() && d.writer) {
    state.insertBlank(d.takes(settings.medium) ? settings.medium : d.media.front());
    wipe(drive);
    return true;
  }
  if (state.trayOpen) {
    state.trayOpen = false;
    return true;
  }
  return false;
}

void Bus::checkNotBusy(int drive, const DriveState& state) const {
  if (state.busy()) {
    throw Failure(format("drive %s is busy: process %d writes to it", info(drive).address.c_str(),
                         state.writerPid));
  }
}

void Bus::eject(int drive, DriveState& state) const {
  checkNotBusy(drive, state);
  state.writerPid = 0;
  if (info(drive).writer && state.hasMedium() && !state.isBlank()) {
    OutputTray(dir_).store(*this, drive, state);
    state.removeMedium();
  }
  state.trayOpen = true;
}

void Bus::take(int drive, DriveState& state) const {
  checkNotBusy(drive, state);
  state.writerPid = 0;
  if (state.hasMedium() && !state.isBlank()) OutputTray(dir_).store(*this, drive, state);
  state.removeMedium();
  wipe(drive);
  state.trayOpen = true;
}

void Bus::wipe(int drive) const {
  std::string dir = driveDir(drive);
  ::unlink((dir + "/disc.img").c_str());
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (startsWith(name, "track-") && name.size() > 4 &&
          name.compare(name.size() - 4, 4, ".wav") == 0) {
        ::unlink((dir + "/" + name).c_str());
      }
    }
    ::closedir(d);
  }
}

}  // namespace vdrive
