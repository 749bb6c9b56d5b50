#include "OutputTray.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "AudioFile.h"
#include "Bus.h"
#include "DiscImage.h"
#include "Failure.h"
#include "Medium.h"

namespace vdrive {

int OutputTray::nextNumber() const {
  int highest = 0;
  if (DIR* d = ::opendir(dir_.outDir().c_str())) {
    while (dirent* e = ::readdir(d)) {
      int n = 0;
      if (std::sscanf(e->d_name, "disc-%d", &n) == 1 && n > highest) highest = n;
    }
    ::closedir(d);
  }
  return highest + 1;
}

namespace {

void moveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    throw Failure(format("cannot move %s to %s: %s", from.c_str(), to.c_str(), std::strerror(errno)));
  }
}

}  // namespace

std::string OutputTray::store(const Bus& bus, int drive, const DriveState& state) const {
  int number = nextNumber();
  std::string name = format("disc-%04d", number);
  std::string image = bus.imagePath(drive);
  bool audio = state.hasAudio();
  std::string place = dir_.outDir() + "/" + name + (audio ? "" : ".iso");
  int64_t dataEnd = 0;
  int64_t lastDataStart = -1;
  for (const Session& s : state.sessions) {
    if (s.hasData()) {
      dataEnd = s.end;
      lastDataStart = s.start;
    }
  }

  if (audio) makeDir(place);
  std::string iso = audio ? place + "/data.iso" : place;
  if (lastDataStart >= 0) {
    struct stat st;
    if (::stat(image.c_str(), &st) != 0) {
      DiscImage(image, true);  // a session of zeros that was never written to
    }
    moveFile(image, iso);
    DiscImage disc(iso, false);
    disc.truncate(dataEnd * kBlock);
    disc.promoteSession(lastDataStart);
  }
  for (const Session& s : state.sessions) {
    for (const Track& t : s.tracks) {
      if (!t.audio) continue;
      std::string from = bus.trackPath(drive, t.number);
      std::string to = place + format("/track-%02d.wav", t.number);
      struct stat st;
      if (::stat(from.c_str(), &st) == 0) {
        moveFile(from, to);
      } else {
        writeAtomically(to, AudioFile::header(0));
      }
    }
  }

  char when[64];
  time_t now = ::time(nullptr);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
  const DriveInfo& d = bus.info(drive);
  std::string text = format("disc %s\n", (name + (audio ? "/" : ".iso")).c_str());
  text += format("ejected %s\n", when);
  text += format("drive %s (%s) '%s' '%s'\n", d.address.c_str(),
                 DriveTable::deviceFile(drive).c_str(), d.vendor.c_str(), d.product.c_str());
  text += format("medium %s, %lld blocks\n", state.kind.c_str(),
                 static_cast<long long>(state.capacity));
  int n = 0;
  for (const Session& s : state.sessions) {
    text += format("session %d: blocks %lld to %lld, %s\n", ++n, static_cast<long long>(s.start),
                   static_cast<long long>(s.end), statusName(s.status));
    for (const Track& t : s.tracks) {
      text += format("  track %02d: %s, start %lld, %lld blocks, %lld bytes%s\n", t.number,
                     t.audio ? "audio" : "data", static_cast<long long>(t.start),
                     static_cast<long long>(t.blocks), static_cast<long long>(t.bytes),
                     t.audio ? format(" (track-%02d.wav)", t.number).c_str() : "");
    }
  }
  writeAtomically(dir_.outDir() + "/" + name + ".txt", text);
  return place;
}

}  // namespace vdrive
