/*
 * Moves media in and out of the virtual drives and records the writes to them. testUnitReady(),
 * beginWrite(), endWrite() and dropWrite() take the state lock, then load, change and save the
 * drive's state; autoload(), eject(), reload() and take() work on the state they are handed and
 * leave saving it to the caller. A write begins with beginWrite(), which enters the process id and
 * an incomplete session, and is closed by endWrite() or dropWrite(). reload() brings a disc back
 * from the record that eject() left in the drive's directory.
 */
#include "Bus.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "DiscImage.h"
#include "Failure.h"
#include "Medium.h"
#include "OutputTray.h"

namespace vdrive {

namespace {
// Blocks from 16 on that the output tray may overwrite with later volume descriptors.
constexpr int64_t kHeadBlocks = 64;
}  // namespace

Bus::Bus() : Bus(StateDir::locate()) {}

Bus::Bus(const std::string& stateDir) : dir_(stateDir), table_(DriveTable::load(dir_)) {}

int Bus::resolve(const std::string& name) const {
  int drive = table_.find(name);
  if (drive < 0) throw Failure("no virtual drive " + name + " (see kiln-vdrive status)", 2);
  return drive;
}

// Track 3 becomes track-03.wav. wipe() finds the tracks by this prefix and ending, so the two must
// change together.
std::string Bus::trackPath(int drive, int track) const {
  return driveDir(drive) + format("/track-%02d.wav", track);
}

bool Bus::autoload(int drive, DriveState& state, const Settings& settings) const {
  if (!settings.autoload || state.busy()) return false;
  const DriveInfo& d = info(drive);
  if (!state.hasMedium() && d.writer) {
    // Only a disc whose saved state has `placed` set comes back here; otherwise a blank goes in
    // and the record of the ejected disc is dropped.
    if (reload(drive, state, true)) return true;
    state.insertBlank(d.takes(settings.medium) ? settings.medium : d.media.front());
    wipe(drive);
    forgetEjected(drive);
    return true;
  }
  if (state.trayOpen) {
    state.trayOpen = false;
    return true;
  }
  return false;
}

std::optional<Sense> Bus::testUnitReady(int drive, DriveState& state, bool wait) const {
  StateLock lock(dir_);
  state = load(drive);
  autoload(drive, state, settings());
  // The tray and the medium are judged before fire() is asked, so its events apply only to a drive
  // that has a medium and is not busy.
  auto answer = [&]() -> std::optional<Sense> {
    if (state.busy()) return senses::longWriteInProgress();
    if (state.trayOpen) return senses::notPresentTrayOpen();
    if (!state.hasMedium()) return senses::notPresentTrayClosed();
    if (state.fire("becoming-ready")) return senses::becomingReady();
    if (state.fire("no-disc")) return senses::notPresentTrayClosed();
    return std::nullopt;
  };
  // Code 04h with qualifier 01h is SCSI's "becoming ready". With `wait` set the question is
  // repeated, under the same lock, until the answer is another one.
  std::optional<Sense> sense = answer();
  while (wait && sense && sense->code == 0x04 && sense->qual == 0x01) sense = answer();
  save(drive, state);
  return sense;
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
  // An eject of an empty tray keeps the record of the disc that went out last, so that the
  // next load still brings it back.
  if (state.hasMedium()) forgetEjected(drive);
  // Only a written disc in a writer goes to the output tray. A blank, or a disc in a drive that
  // does not write, stays in the state, so closing the tray is enough to have it again.
  if (info(drive).writer && state.hasMedium() && !state.isBlank()) {
    // The tray's copy of a multi-session disc starts with its last session's volume
    // descriptors; the blocks they replace are kept, for a disc that comes back.
    std::string head;
    if (!state.hasAudio() && state.sessions.size() > 1) {
      // Blocks 16 to 79, which must be read before store() replaces them.
      head.resize(kHeadBlocks * kBlock);
      DiscImage(imagePath(drive), true).readAt(head.data(), head.size(), 16 * kBlock);
    }
    std::string place = OutputTray(dir_).store(*this, drive, state);
    // An audio disc leaves no record, so reload() cannot bring it back.
    if (!state.hasAudio()) {
      if (!head.empty()) writeAtomically(driveDir(drive) + "/ejected.head", head);
      state.save(driveDir(drive) + "/ejected.state");
      // Written last because reload() looks for this file first: once it exists, the state and
      // head it relies on are already there.
      writeAtomically(driveDir(drive) + "/ejected", place + "\n");
    }
    state.removeMedium();
  }
  state.trayOpen = true;
}

bool Bus::reload(int drive, DriveState& state, bool placedOnly) const {
  const std::string record = driveDir(drive) + "/ejected";
  if (!state.trayOpen || state.hasMedium() || state.busy()) return false;
  std::string place;
  if (FILE* f = std::fopen(record.c_str(), "r")) {
    char line[4096];
    if (std::fgets(line, sizeof line, f)) place = line;
    std::fclose(f);
  }
  while (!place.empty() && place.back() == '\n') place.pop_back();
  struct stat st;
  // The disc may have been moved or deleted since the eject, which makes the record useless. The
  // length check covers the cut of four characters below, where a.iso becomes a.txt.
  if (place.size() < 4 || ::stat(place.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    forgetEjected(drive);
    return false;
  }
  DriveState back = DriveState::load(driveDir(drive) + "/ejected.state");
  // The record is left in place here; dropping it is up to the caller.
  if (placedOnly && !back.placed) return false;
  // Nothing has been changed up to here, so a failed rename leaves the disc in the output tray and
  // its record intact.
  if (::rename(place.c_str(), imagePath(drive).c_str()) != 0) {
    throw Failure(format("cannot take %s back: %s", place.c_str(), std::strerror(errno)));
  }
  ::unlink((place.substr(0, place.size() - 4) + ".txt").c_str());
  std::string head;
  if (readText(driveDir(drive) + "/ejected.head", head) && !head.empty()) {
    DiscImage(imagePath(drive), false).writeAt(head.data(), head.size(), 16 * kBlock);
  }
  forgetEjected(drive);
  // The saved state describes the moment of the eject; the tray and writer are set for a closed,
  // idle drive before it is handed over.
  back.trayOpen = false;
  back.writerPid = 0;
  state = back;
  return true;
}

void Bus::forgetEjected(int drive) const {
  ::unlink((driveDir(drive) + "/ejected").c_str());
  ::unlink((driveDir(drive) + "/ejected.state").c_str());
  ::unlink((driveDir(drive) + "/ejected.head").c_str());
}

void Bus::take(int drive, DriveState& state) const {
  checkNotBusy(drive, state);
  forgetEjected(drive);
  state.writerPid = 0;
  // store() must run before wipe(), which deletes the image and tracks. Unlike eject(), this keeps
  // no record for a return and removes a blank as well.
  if (state.hasMedium() && !state.isBlank()) OutputTray(dir_).store(*this, drive, state);
  state.removeMedium();
  wipe(drive);
  state.trayOpen = true;
}

void Bus::beginWrite(int drive, const DriveState& expected, const Session& session,
                     bool replace) const {
  StateLock lock(dir_);
  DriveState state = load(drive);
  checkNotBusy(drive, state);
  // The caller prepared the write from an earlier look at the state, before this lock was taken,
  // so the medium is compared with what it saw then.
  if (state.kind != expected.kind || state.sessions.size() != expected.sessions.size()) {
    throw Failure("the medium was changed while the write was prepared");
  }
  if (replace) state.sessions.clear();
  Session incomplete = session;
  // Saved as incomplete before the caller goes on, so a writer that dies leaves a session marked
  // as unfinished.
  incomplete.status = Session::Status::incomplete;
  state.sessions.push_back(incomplete);
  state.writerPid = ::getpid();
  save(drive, state);
}

void Bus::endWrite(int drive, const Session& session, Session::Status status) const {
  StateLock lock(dir_);
  DriveState state = load(drive);
  // The start block identifies the session that beginWrite() entered; if the last one starts
  // elsewhere, the list stays as it is.
  if (!state.sessions.empty() && state.sessions.back().start == session.start) {
    state.sessions.back() = session;
    state.sessions.back().status = status;
  }
  // Clears only this process's own number, so another writer's entry survives.
  if (state.writerPid == ::getpid()) state.writerPid = 0;
  save(drive, state);
}

void Bus::dropWrite(int drive, const Session& session) const {
  StateLock lock(dir_);
  DriveState state = load(drive);
  if (!state.sessions.empty() && state.sessions.back().start == session.start) {
    // Removes the new session only; sessions that beginWrite() cleared for a replacing write do
    // not return.
    state.sessions.pop_back();
  }
  if (state.writerPid == ::getpid()) state.writerPid = 0;
  save(drive, state);
}

void Bus::wipe(int drive) const {
  std::string dir = driveDir(drive);
  ::unlink((dir + "/disc.img").c_str());
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      // Only the image and the tracks go. The state and the record of an ejected disc stay, which
      // is why callers use forgetEjected() as well.
      if (startsWith(name, "track-") && name.size() > 4 &&
          name.compare(name.size() - 4, 4, ".wav") == 0) {
        ::unlink((dir + "/" + name).c_str());
      }
    }
    ::closedir(d);
  }
}

}  // namespace vdrive
