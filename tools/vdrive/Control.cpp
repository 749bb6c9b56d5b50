/*
 * Carries out one command line of the control tool against the stored state of the virtual drives.
 * run picks the command by its first word and either handles it in place or passes it to insert,
 * fault or status. A command that changes a drive holds a StateLock while it loads the DriveState,
 * alters it in memory and saves it; a change to the loaded state that is not saved is lost. insert
 * also fills the drive's image and track files, through copyData and copyTrack, before it saves.
 * Input that cannot be used ends in a Failure, which run lets through to its caller.
 */
#include "Control.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AudioFile.h"
#include "DiscImage.h"
#include "Failure.h"
#include "Medium.h"
#include "OutputTray.h"

namespace vdrive {

const char* Control::usage() {
  return "usage: kiln-vdrive COMMAND\n"
         "  status                        every drive: tray, medium, sessions, faults; the\n"
         "                                discs marked unusable (a write that failed)\n"
         "  insert DRIVE KIND [--from F]  put a medium in and close the tray (KIND: CD-R, CD-RW,\n"
         "                                DVD+R, DVD+RW); F: a disc of the output tray comes\n"
         "                                back as it left, as the manifest beside it says\n"
         "                                (disc-NNNN.txt: its sessions, open or closed); any\n"
         "                                other ISO image or directory of WAV files is one\n"
         "                                closed session. A disc put in stays: autoload brings\n"
         "                                it back after each eject until it is taken\n"
         "  eject DRIVE                   open the tray; a written disc goes to the output tray\n"
         "  take DRIVE                    take the medium out; a written one goes to the tray\n"
         "  fault DRIVE NAME [COUNT]      no-disc, becoming-ready, not-erasable, may-not-fit,\n"
         "                                unknown-medium, hardware-error, first-writable-address,\n"
         "                                high-speed, unable-to-open; or\n"
         "  fault DRIVE stall SECONDS     a reader that stops that long once, mid-copy\n"
         "  fault DRIVE sense KEY CODE QUAL TEXT...\n"
         "  fault DRIVE crash AFTER_MB\n"
         "  fault DRIVE none              clear the drive's faults\n"
         "  set NAME VALUE                autoload on|off, pace N, medium KIND, burnfree on|off\n"
         "                                (off: an underrun fails the write), buffer KB (the\n"
         "                                drive's buffer), fifo KB (the writing program's)\n"
         "  reset                         every drive empty with its tray closed, no faults\n"
         "  dir | tray | image DRIVE      print the state directory, the output tray, a disc "
         "image\n"
         "DRIVE is an address such as 0,0,0, a device file /dev/scdN or a drive number N.\n";
}

// A call without words is an error, so the usage goes to stderr with status 2; help that was asked
// for goes to stdout with status 0. The path queries take no StateLock here, unlike the commands
// that load or save state.
int Control::run() {
  if (args_.empty() || args_[0] == "help" || args_[0] == "-h" || args_[0] == "--help") {
    std::fputs(usage(), args_.empty() ? stderr : stdout);
    return args_.empty() ? 2 : 0;
  }
  const std::string& cmd = args_[0];
  // The count includes the command word itself: need(2) asks for the command and one argument. It
  // must run before args_[1] or args_[2] is read.
  auto need = [&](size_t n) {
    if (args_.size() < n) throw Failure(std::string("missing arguments\n") + usage(), 2);
  };
  if (cmd == "status") return status();
  if (cmd == "dir") {
    std::printf("%s\n", bus_.dir().path().c_str());
    return 0;
  }
  if (cmd == "tray") {
    std::printf("%s\n", bus_.dir().outDir().c_str());
    return 0;
  }
  if (cmd == "image") {
    need(2);
    std::printf("%s\n", bus_.imagePath(bus_.resolve(args_[1])).c_str());
    return 0;
  }
  if (cmd == "insert") return insert();
  if (cmd == "fault") return fault();
  if (cmd == "eject" || cmd == "take") {
    need(2);
    int drive = bus_.resolve(args_[1]);
    // Taken before the load and held until the block ends, after the save, so that the whole load,
    // change and save happens under one lock.
    StateLock lock(bus_.dir());
    DriveState state = bus_.load(drive);
    if (cmd == "eject") {
      bus_.eject(drive, state);
    } else {
      bus_.take(drive, state);
    }
    bus_.save(drive, state);
    return 0;
  }
  if (cmd == "set") {
    need(3);
    StateLock lock(bus_.dir());
    // The settings are read afresh under the lock and written back whole, so the values not named
    // on the command line are kept. If set throws, save is not reached.
    Settings settings = bus_.settings();
    settings.set(args_[1], args_[2]);
    settings.save(bus_.dir());
    return 0;
  }
  if (cmd == "reset") {
    StateLock lock(bus_.dir());
    // A pass of its own, before anything is wiped: when checkNotBusy throws for the last drive,
    // the earlier ones have not been touched either.
    for (int drive = 0; drive < bus_.table().size(); ++drive)
      bus_.checkNotBusy(drive, bus_.load(drive));
    for (int drive = 0; drive < bus_.table().size(); ++drive) {
      bus_.wipe(drive);
      // A default DriveState replaces the stored one, which drops the medium, its sessions and the
      // faults together.
      DriveState().save(bus_.driveDir(drive) + "/state");
    }
    return 0;
  }
  throw Failure("unknown command " + cmd + "\n" + usage(), 2);
}

namespace {

// The manifest the output tray keeps beside `from` (disc-NNNN.txt beside disc-NNNN.iso or the
// directory disc-NNNN/, its first line "disc ..."), or "" when there is none. A text file of
// another kind that happens to lie there is no manifest.
std::string manifestBeside(std::string from) {
  while (from.size() > 1 && from.back() == '/') from.pop_back();
  // The manifest shares the stem of the disc: disc-0001.iso and disc-0001/ both lead to
  // disc-0001.txt. A name that is nothing but ".iso" is left whole, as it has no stem.
  if (from.size() > 4 && from.compare(from.size() - 4, 4, ".iso") == 0)
    from.resize(from.size() - 4);
  std::string manifest = from + ".txt";
  struct stat st;
  if (::stat(manifest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  // Five bytes without a terminating zero, hence memcmp and not a string comparison. A file
  // shorter than that gives a smaller n and counts as no manifest.
  char head[5] = {};
  if (FILE* f = std::fopen(manifest.c_str(), "r")) {
    size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    if (n == sizeof head && std::memcmp(head, "disc ", sizeof head) == 0) return manifest;
  }
  return "";
}

}  // namespace

// The caller must have set t.number, which chooses the target file. The target gets a newly made
// header followed by the samples alone, so whatever else the source holds before or after its
// samples is left behind.
void Control::copyTrack(int drive, const std::string& wavPath, Track& t) const {
  DiscImage source(wavPath, false);
  struct stat ts;
  ::fstat(source.fd(), &ts);
  AudioFile wav;
  std::string problem = wav.read(source.fd(), ts.st_size);
  if (!problem.empty()) throw Failure(wavPath + ": " + problem);
  // Set here because insert passes in a plain Track for each file of a WAV directory and relies on
  // this call to mark it as audio.
  t.audio = true;
  t.bytes = wav.dataBytes;
  DiscImage track(bus_.trackPath(drive, t.number), true);
  std::string header = AudioFile::header(t.bytes);
  track.writeAt(header.data(), header.size(), 0);
  track.copyFrom(source, wav.dataOffset, header.size(), t.bytes);
}

void Control::copyData(int drive, const std::string& from, int64_t capacity,
                       const std::string& kind) const {
  DiscImage source(from, false);
  struct stat st;
  ::fstat(source.fd(), &st);
  // Rounded up, since a disc holds whole blocks: an image of 3 * kBlock + 1 bytes needs 4 blocks.
  // The check against the capacity comes before the drive's image is opened, so an image that is
  // too large writes nothing to it.
  int64_t blocks = (st.st_size + kBlock - 1) / kBlock;
  if (blocks > capacity) throw Failure(from + " does not fit on a " + kind);
  DiscImage image(bus_.imagePath(drive), true);
  // The length is that of the whole blocks, which may reach past the end of the source; copyFrom
  // then leaves the rest of the last block as zeros.
  image.copyFrom(source, 0, 0, blocks * kBlock);
}

// The words, the kind and the drive's ability to take it are checked before the lock and before
// the old medium is disturbed. Without --from the result is a blank disc. With it the sessions
// come from a manifest if there is one, and otherwise one closed session is built from the files.
int Control::insert() {
  if (args_.size() != 3 && !(args_.size() == 5 && args_[3] == "--from")) {
    throw Failure(std::string("usage: insert DRIVE KIND [--from IMAGE]\n"), 2);
  }
  int drive = bus_.resolve(args_[1]);
  const std::string& kind = args_[2];
  const MediumKind* info = findKind(kind);
  if (!info) throw Failure("unknown medium kind " + kind + " (CD-R, CD-RW, DVD+R, DVD+RW)", 2);
  if (!bus_.info(drive).takes(kind)) {
    throw Failure(
        format("drive %s does not take %s", bus_.info(drive).address.c_str(), kind.c_str()));
  }
  StateLock lock(bus_.dir());
  DriveState state = bus_.load(drive);
  bus_.checkNotBusy(drive, state);
  // The old medium has to leave before wipe and insertBlank replace it, because take is what sends
  // a written disc to the output tray.
  if (state.hasMedium()) bus_.take(drive, state);
  bus_.wipe(drive);
  state.insertBlank(kind);
  state.placed = true;
  if (args_.size() == 5) {
    const std::string& from = args_[4];
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) {
      throw Failure(format("cannot read %s: %s", from.c_str(), std::strerror(errno)));
    }
    std::string manifest = manifestBeside(from);
    if (!manifest.empty()) {
      // A disc of the output tray comes back as its manifest says it left: its sessions, open,
      // closed or incomplete, and their tracks.
      DriveState disc = OutputTray::readManifest(manifest);
      // The kind on the command line has to agree with the manifest; neither silently overrides
      // the other.
      if (disc.kind != kind) {
        throw Failure(format("%s is a %s (so says %s), not a %s", from.c_str(), disc.kind.c_str(),
                             manifest.c_str(), kind.c_str()));
      }
      // Sessions share a single image file, so the loop only notes whether one of them has data,
      // and copyData runs once afterwards for the whole disc.
      bool data = false;
      for (Session& s : disc.sessions) {
        data = data || s.hasData();
        // By reference, because copyTrack sets t.bytes from the WAV file and the sessions are
        // handed to the drive's state below with that value.
        for (Track& t : s.tracks) {
          if (!t.audio) continue;
          if (!S_ISDIR(st.st_mode)) {
            throw Failure(format("%s lists audio tracks: insert the directory of the disc",
                                 manifest.c_str()));
          }
          // The number is padded to two digits: track 3 is read from track-03.wav.
          copyTrack(drive, from + format("/track-%02d.wav", t.number), t);
        }
      }
      if (data) {
        copyData(drive, S_ISDIR(st.st_mode) ? from + "/data.iso" : from, disc.capacity, kind);
      }
      // The capacity recorded for this disc takes the place of the one the blank medium had, so it
      // matches the limit copyData has just checked against.
      state.capacity = disc.capacity;
      state.sessions = disc.sessions;
      bus_.save(drive, state);
      return 0;
    }
    // Any other master: an ISO image becomes one closed data session, a directory of WAV
    // files one closed session of audio tracks.
    Session session;
    session.status = Session::Status::closed;
    if (S_ISDIR(st.st_mode)) {
      if (info->dvd) throw Failure("a DVD holds no audio tracks");
      std::vector<std::string> names;
      // A directory that cannot be opened leaves the list empty and so ends in the same Failure as
      // one without WAV files.
      if (DIR* d = ::opendir(from.c_str())) {
        while (dirent* e = ::readdir(d)) {
          std::string n = e->d_name;
          if (n.size() > 4 && strcasecmp(n.c_str() + n.size() - 4, ".wav") == 0) names.push_back(n);
        }
        ::closedir(d);
      }
      // readdir gives no useful order, so the names decide the track order. They are compared
      // character by character: track10.wav comes before track2.wav, while track02.wav comes
      // before track10.wav.
      std::sort(names.begin(), names.end());
      if (names.empty()) throw Failure("no WAV files in " + from);
      int64_t at = 0;
      for (size_t i = 0; i < names.size(); ++i) {
        Track t;
        t.number = static_cast<int>(i) + 1;
        t.start = at;
        copyTrack(drive, from + "/" + names[i], t);
        // A last sector that is only partly filled counts in full. With 2 * kAudioSector + 1 bytes
        // the first track has 3 blocks, and the second one starts at block 3.
        t.blocks = (t.bytes + kAudioSector - 1) / kAudioSector;
        at += t.blocks;
        session.tracks.push_back(t);
      }
      // The end is the block after the last track, as at has already moved past it.
      session.end = at;
    } else {
      Track t;
      t.bytes = st.st_size;
      // The same rounding as in copyData, so that the track's blocks agree with the length of the
      // image written there.
      t.blocks = (st.st_size + kBlock - 1) / kBlock;
      copyData(drive, from, state.capacity, kind);
      session.tracks.push_back(t);
      session.end = t.blocks;
    }
    state.sessions.push_back(session);
  }
  // Saved last, once the copies have succeeded, so that this state does not list sessions whose
  // files are not yet in place.
  bus_.save(drive, state);
  return 0;
}

// The whole command line is checked before the lock is taken, so a bad one leaves the drive's
// faults as they were.
int Control::fault() {
  if (args_.size() < 3) throw Failure("usage: fault DRIVE NAME [COUNT]", 2);
  int drive = bus_.resolve(args_[1]);
  const std::string& name = args_[2];
  Fault f;
  f.name = name;
  static const char* counted[] = {
      "no-disc",        "becoming-ready",         "not-erasable", "may-not-fit",   "unknown-medium",
      "hardware-error", "first-writable-address", "high-speed",   "unable-to-open"};
  // Covers just the names that take an optional COUNT. The names with arguments of their own are
  // tested first below, and what matches neither is an unknown fault.
  bool known = std::find_if(std::begin(counted), std::end(counted),
                            [&](const char* n) { return name == n; }) != std::end(counted);
  long long n = 0;
  if (name == "none") {
    if (args_.size() != 3) throw Failure("usage: fault DRIVE none", 2);
  } else if (name == "sense") {
    if (args_.size() < 7) throw Failure("usage: fault DRIVE sense KEY CODE QUAL TEXT...", 2);
    for (int i = 3; i < 6; ++i) {
      if (!parseNumber(args_[i], n) || n < 0 || n > 255) {
        throw Failure("sense KEY CODE QUAL must be numbers from 0 to 255 (0x.. for hex)", 2);
      }
    }
    // Seven words are the least, so TEXT has at least one. KEY, CODE and QUAL are stored as typed,
    // followed by each word of TEXT as a separate argument.
    f.args.assign(args_.begin() + 3, args_.end());
  } else if (name == "crash") {
    if (args_.size() != 4 || !parseNumber(args_[3], n) || n < 0) {
      throw Failure("usage: fault DRIVE crash AFTER_MB", 2);
    }
    f.args.push_back(args_[3]);
  } else if (name == "stall") {
    char* end = nullptr;
    double seconds = args_.size() == 4 ? std::strtod(args_[3].c_str(), &end) : -1;
    // The word count must be tested first: with a wrong count strtod has not run and end is still
    // null. Writing !(seconds > 0) also turns away "nan", for which every comparison is false, and
    // an empty word, which reads as 0.
    if (args_.size() != 4 || *end != '\0' || !(seconds > 0) || seconds > 3600) {
      throw Failure("usage: fault DRIVE stall SECONDS (more than 0, at most 3600)", 2);
    }
    f.args.push_back(args_[3]);
  } else if (known) {
    if (args_.size() > 4) throw Failure("usage: fault DRIVE NAME [COUNT]", 2);
    if (args_.size() == 4) {
      // The upper limit keeps the value within an int for the cast below. Without a COUNT the
      // default of Fault stands.
      if (!parseNumber(args_[3], n) || n < 1 || n > 1000000) {
        throw Failure("COUNT must be a number from 1", 2);
      }
      f.count = static_cast<int>(n);
    }
  } else {
    throw Failure("unknown fault " + name + "\n" + usage(), 2);
  }
  StateLock lock(bus_.dir());
  DriveState state = bus_.load(drive);
  // A drive keeps one fault per name, the latest: no-disc 3 followed by no-disc 1 leaves a count
  // of 1, not 4. For "none" every entry matches and nothing is added afterwards.
  state.faults.erase(
      std::remove_if(state.faults.begin(), state.faults.end(),
                     [&](const Fault& old) { return name == "none" || old.name == name; }),
      state.faults.end());
  if (name != "none") state.faults.push_back(f);
  bus_.save(drive, state);
  return 0;
}

std::string Control::describe(int drive, const DriveState& state) const {
  const DriveInfo& d = bus_.info(drive);
  std::string text = format("%s %s %s '%s' '%s' '%s' takes", d.address.c_str(),
                            DriveTable::deviceFile(drive).c_str(), d.writer ? "writer" : "reader",
                            d.vendor.c_str(), d.product.c_str(), d.revision.c_str());
  for (const std::string& m : d.media) text += " " + m;
  text += format("\n  tray %s, ", state.trayOpen ? "open" : "closed");
  if (!state.hasMedium()) {
    text += "no medium\n";
  } else {
    text +=
        format("%s of %lld blocks, ", state.kind.c_str(), static_cast<long long>(state.capacity));
    // The first test that holds names the medium, so the order counts: an incomplete session is
    // reported with its reason before closed is considered, and only what is left is open with a
    // next writable block.
    if (state.isBlank()) {
      text += state.formatted ? "blank (formatted)\n" : "blank\n";
    } else if (state.isIncomplete()) {
      text += "with an incomplete session, unusable: " + state.unusable() + "\n";
    } else if (state.isClosed()) {
      text += "closed\n";
    } else {
      text += format("open, next session at %lld\n", static_cast<long long>(state.nextWritable()));
    }
  }
  int n = 0;
  for (const Session& s : state.sessions) {
    text += format("  session %d: %lld-%lld %s\n", ++n, static_cast<long long>(s.start),
                   static_cast<long long>(s.end), statusName(s.status));
    for (const Track& t : s.tracks) {
      text += format("    track %02d: %s at %lld, %lld blocks, %lld bytes\n", t.number,
                     t.audio ? "audio" : "data", static_cast<long long>(t.start),
                     static_cast<long long>(t.blocks), static_cast<long long>(t.bytes));
    }
    if (s.buffer) text += "    buffer: " + s.buffer->text() + "\n";
  }
  if (state.busy()) text += format("  being written by process %d\n", state.writerPid);
  for (const Fault& f : state.faults) {
    text += format("  fault %s x%d", f.name.c_str(), f.count);
    for (const std::string& a : f.args) text += " " + a;
    text += "\n";
  }
  return text;
}

int Control::status() {
  // The text is gathered under the lock, so that it shows one state of all drives, and printed
  // after the lock is released, so that a slow reader of the output does not hold up other
  // commands.
  std::string text;
  {
    StateLock lock(bus_.dir());
    Settings settings = bus_.settings();
    text = format("state %s: autoload %s, pace %g, medium %s\n", bus_.dir().path().c_str(),
                  settings.autoload ? "on" : "off", settings.pace, settings.medium.c_str());
    text += format("  burnfree %s, drive buffer %d KB, fifo %d KB\n",
                   settings.burnfree ? "on" : "off", settings.bufferKB, settings.fifoKB);
    for (int drive = 0; drive < bus_.table().size(); ++drive)
      text += describe(drive, bus_.load(drive));
    OutputTray tray(bus_.dir());
    text +=
        format("output tray %s: %d discs\n", bus_.dir().outDir().c_str(), tray.nextNumber() - 1);
    for (const std::string& disc : tray.unusableDiscs()) text += "  " + disc + "\n";
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace vdrive
