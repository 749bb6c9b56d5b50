/*
 * Plays the command line of cdrecord against a virtual drive. The arguments become flags and a
 * list of sources, and then one action is run; the actions that need a medium first get a drive
 * that is loaded and ready. Changes to a drive follow one pattern: take the StateLock, load the
 * state, change it, save it. The lock is not held during long work, so the state is loaded and
 * checked again before the medium is changed. A real write records its session as incomplete,
 * copies the tracks and then replaces that record with the final one.
 */
#include "Cdrecord.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "AudioFile.h"
#include "DiscImage.h"
#include "Failure.h"
#include "Medium.h"
#include "Pacer.h"
#include "TrackWriter.h"

namespace vdrive {

namespace {

constexpr int kMaxCdSpeed = 48;
constexpr int kMaxDvdSpeed = 16;
constexpr int kMaxCdRwSpeed = 10;

// A number in cdrecord's notation: plain bytes, or with a unit s (2048-byte sectors),
// b (512), k, m or g.
bool parseSize(const std::string& text, int64_t& bytes) {
  if (text.empty()) return false;
  std::string digits = text;
  int64_t unit = 1;
  switch (text.back()) {
    case 's': case 'S': unit = kBlock; break;
    case 'b': case 'B': unit = 512; break;
    case 'k': case 'K': unit = 1024; break;
    case 'm': case 'M': unit = 1 << 20; break;
    case 'g': case 'G': unit = int64_t{1} << 30; break;
    // Zero marks a text without a unit. Its last character is then a digit and must stay in the
    // number: "10s" gives 10 * 2048 = 20480, while "2048" is read whole as plain bytes.
    default: unit = 0;
  }
  if (unit) digits.pop_back();
  long long value;
  // A negative size is refused, which keeps -1 free as the mark for "no tsize given". `bytes` is
  // left alone on failure.
  if (!parseNumber(digits, value) || value < 0) return false;
  bytes = value * (unit ? unit : 1);
  return true;
}

bool endsWith(const std::string& text, const char* suffix) {
  // The length is tested first because the comparison starts `n` characters before the end. Case
  // does not matter, so ".WAV" matches ".wav".
  size_t n = std::strlen(suffix);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

// mm:ss/ff of a sector address as cdrecord shows it (with the 150-sector offset).
std::string msf(int64_t lba, char sep = ':', char frameSep = '/') {
  // Addresses below -150 wrap around at 100 minutes, which are 450000 frames. The lead-in at
  // -11634 becomes -11484 + 450000 = 438516, shown as 97:26/66; sector 0 becomes 00:02/00.
  int64_t a = lba + 150;
  if (a < 0) a += 450000;
  return format("%02lld%c%02lld%c%02lld", static_cast<long long>(a / 4500), sep,
                static_cast<long long>(a / 75 % 60), frameSep, static_cast<long long>(a % 75));
}

int64_t megabytes(int64_t bytes) { return bytes >> 20; }

// Thrown from the progress of a copy to stop it with a sense error.
struct SenseStop {
  Sense sense;
};

}  // namespace

Cdrecord::Cdrecord(std::vector<std::string> args) : args_(std::move(args)) {}

// Walks the arguments once, in order, because position matters: -audio and -data hold for the
// sources after them until the other one is given, while tsize=, padsize= and -isosize hold for
// the next source only. Flags such as -dao and -tao overwrite each other, so the last one wins.
void Cdrecord::parse() {
  bool audioMode = false, dataMode = false, nextIsosize = false;
  int64_t tsize = -1, padBlocks = 0;
  for (const std::string& a : args_) {
    // Returns the text behind `key`, or null when the argument does not start with it. The pointer
    // leads into the argument itself, so it is good as long as `args_` is unchanged. An empty
    // value such as "dev=" still counts as a match.
    auto value = [&](const char* key) -> const char* {
      size_t n = std::strlen(key);
      return a.compare(0, n, key) == 0 ? a.c_str() + n : nullptr;
    };
    auto number = [&](const char* v, const char* what) {
      // Refusing negative numbers keeps a negative `speed_` free to mean that no speed was given,
      // which speedFor tests.
      long long n;
      if (!parseNumber(v, n) || n < 0) throw Failure(format("Bad %s value '%s'.", what, v), 255);
      return static_cast<int>(n);
    };
    if (const char* v = value("dev=")) {
      dev_ = v;
    } else if (const char* v = value("speed=")) {
      speed_ = number(v, "speed");
    } else if (const char* v = value("gracetime=")) {
      gracetime_ = number(v, "gracetime");
    } else if (value("driveropts=") || value("fs=") || value("timeout=")) {
      // accepted: no effect on a virtual drive
    } else if (const char* v = value("blank=")) {
      blank_ = v;
    } else if (const char* v = value("tsize=")) {
      if (!parseSize(v, tsize)) throw Failure(format("Bad tsize value '%s'.", v), 255);
    } else if (const char* v = value("padsize=")) {
      int64_t bytes;
      if (!parseSize(v, bytes)) throw Failure(format("Bad padsize value '%s'.", v), 255);
      // Rounds up to whole sectors: padsize=3000 gives (3000 + 2047) / 2048 = 2 blocks, and
      // padsize=15s gives 15.
      padBlocks = (bytes + kBlock - 1) / kBlock;
    } else if (a == "-v" || a == "-verbose") {
      verbose_ = true;
    } else if (a == "-V" || a == "-VV" || a == "-Verbose") {
      trace_ = true;
    } else if (a == "-inq") {
      inq_ = true;
    } else if (a == "-scanbus") {
      scanbus_ = true;
    } else if (a == "-atip") {
      atip_ = true;
    } else if (a == "-toc") {
      toc_ = true;
    } else if (a == "-msinfo") {
      msinfo_ = true;
    } else if (a == "-eject") {
      eject_ = true;
    } else if (a == "-load") {
      load_ = true;
    } else if (a == "-version") {
      version_ = true;
    } else if (a == "-help" || a == "--help" || a == "-h") {
      help_ = true;
    } else if (a == "-dummy") {
      dummy_ = true;
    } else if (a == "-multi") {
      multi_ = true;
    } else if (a == "-dao" || a == "-sao") {
      dao_ = true;
    } else if (a == "-tao") {
      dao_ = false;
    } else if (a == "-pad") {
      pad_ = true;
    } else if (a == "-nopad") {
      pad_ = false;
    } else if (a == "-waiti") {
      waiti_ = true;
    } else if (a == "-data") {
      dataMode = true;
      audioMode = false;
    } else if (a == "-audio") {
      audioMode = true;
      dataMode = false;
    } else if (a == "-isosize") {
      nextIsosize = true;
    } else if (a == "-immed" || a == "-force" || a == "-overburn" || a == "-nofix" ||
               a == "-text" || a == "-swab" || a == "-s" || a == "-silent") {
      // accepted: no effect on a virtual drive
    } else if (a == "-" || a.empty() || a[0] != '-') {
      // An unknown key=value is reported as a bad option instead of being taken for a file name. A
      // path with an equals sign in it is refused for the same reason.
      if (a.find('=') != std::string::npos && a != "-") {
        throw Failure(format("Bad Option: %s.", a.c_str()), 255);
      }
      Source s;
      s.path = a;
      // An explicit mode beats the file's ending: after -data a .wav file is written as plain
      // data, and after -audio any file is treated as audio. The ending decides only while neither
      // was given.
      s.audio = audioMode || (!dataMode && (endsWith(a, ".wav") || endsWith(a, ".au")));
      s.isosize = nextIsosize;
      s.tsize = tsize;
      s.padBlocks = padBlocks;
      sources_.push_back(s);
      // These three belong to the source just stored and must not carry over to the next one.
      nextIsosize = false;
      tsize = -1;
      padBlocks = 0;
    } else {
      throw Failure(format("Bad Option: %s.", a.c_str()), 255);
    }
  }
}

// Does the things that need no drive first, then finds the drive and runs the first action that
// applies.
int Cdrecord::run() {
  parse();
  if (version_) {
    std::printf("Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd \n");
    std::printf("Wodim 1.1.11\n");
    std::printf("Copyright (C) Kilnhost virtual drive, state in %s\n", bus_.dir().path().c_str());
    return 0;
  }
  if (help_) {
    std::fprintf(stderr,
                 "Usage: cdrecord [options] track1...trackn\n"
                 "Options:\n"
                 "\t-version\tprint version information and exit\n"
                 "\tdev=target\tSCSI target to use as CD/DVD-Recorder\n"
                 "\tgracetime=#\tset the grace time before starting to write to #.\n"
                 "\ttimeout=#\tset the default SCSI command timeout to #.\n"
                 "\t-v\t\tincrement general verbose level by one\n"
                 "\t-V\t\tincrement SCSI command transport verbose level by one\n"
                 "\t-scanbus\tscan the SCSI bus and exit\n"
                 "\t-inq\t\tdo an inquiry for the drive and exit\n"
                 "\t-dummy\t\tdo everything with laser turned off\n"
                 "\t-msinfo\t\tretrieve multi-session info for genisoimage\n"
                 "\t-toc\t\tretrieve and print TOC/PMA data\n"
                 "\t-atip\t\tretrieve and print ATIP data\n"
                 "\t-multi\t\tgenerate a TOC that allows multi session\n"
                 "\t-eject\t\teject the disk after doing the work\n"
                 "\t-load\t\tload the disk and exit (works only with tray loader)\n"
                 "\tspeed=#\t\tset speed of drive\n"
                 "\tblank=type\tblank a CD-RW disc (see blank=help)\n"
                 "\t-waiti\t\twait until input is available before opening SCSI\n"
                 "\tdriveropts=opt\topt= one of the driver specific options\n"
                 "\ttsize=#\t\tLength of valid data in next track\n"
                 "\tpadsize=#\tAmount of padding for next track\n"
                 "\t-dao\t\tWrite disk in SAO mode.\n"
                 "\t-data\t\tSubsequent tracks are CD-ROM data mode 1 (default)\n"
                 "\t-audio\t\tSubsequent tracks are CD-DA audio tracks\n"
                 "\t-pad\t\tPad data tracks with 15 zeroed sectors\n"
                 "\t\t\tPad audio tracks to a multiple of 2352 bytes\n"
                 "\t-isosize\tUse iso9660 file system size for next data track\n");
    return 0;
  }
  if (blank_ == "help") {
    std::fprintf(stderr,
                 "Blanking options:\n"
                 "\tall\t\tblank the entire disk\n"
                 "\tdisc\t\tblank the entire disk\n"
                 "\tdisk\t\tblank the entire disk\n"
                 "\tfast\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
                 "\tminimal\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
                 "\tsession\t\tblank last session\n");
    return 255;
  }
  // Stands before the drive is looked up, so the bus can be listed even when `dev=` names no drive
  // or the table has no writer.
  if (scanbus_) return scanbus();

  // Without `dev=` the first writer of the table is used. A negative index means that no drive was
  // found.
  drive_ = dev_.empty() ? bus_.table().firstWriter() : bus_.table().find(dev_);
  if (drive_ < 0) {
    throw Failure(format("No such device or address. Cannot open SCSI driver!\n"
                         "cdrecord: For possible targets try 'cdrecord -scanbus'.%s",
                         dev_.empty() ? "" : format(" (no virtual drive '%s')", dev_.c_str()).c_str()),
                  255);
  }
  // The order decides when several actions are asked for. -eject stands last because blank and
  // write look at that flag themselves once their work is done, while -load and -eject alone are
  // actions of their own.
  if (inq_) return inquiry();
  if (!blank_.empty()) return blank();
  if (!sources_.empty()) return write();
  if (atip_) return atip();
  if (toc_) return toc();
  if (msinfo_) return msinfo();
  if (load_) return load();
  if (eject_) return eject();
  throw Failure("No tracks specified. Need at least one.", 255);
}

// Prints each bus with its eight targets, used or not. Only the last bus printed is remembered, so
// the drives of one bus have to stand next to each other in the table for its heading to appear
// once.
int Cdrecord::scanbus() {
  const DriveTable& table = bus_.table();
  int lastBus = -1;
  for (const DriveInfo& d : table.drives()) {
    if (d.bus == lastBus) continue;
    lastBus = d.bus;
    std::printf("scsibus%d:\n", d.bus);
    for (int target = 0; target < 8; ++target) {
      const DriveInfo* here = nullptr;
      for (const DriveInfo& e : table.drives()) {
        // Only LUN 0 is listed. The number in the second column is bus * 100 + target, so target 2
        // on bus 1 shows as 102.
        if (e.bus == d.bus && e.target == target && e.lun == 0) here = &e;
      }
      if (here) {
        std::printf("\t%d,%d,0\t%3d) '%-8.8s' '%-16.16s' '%-4.4s' Removable CD-ROM\n", d.bus,
                    target, d.bus * 100 + target, here->vendor.c_str(), here->product.c_str(),
                    here->revision.c_str());
      } else {
        std::printf("\t%d,%d,0\t%3d) *\n", d.bus, target, d.bus * 100 + target);
      }
    }
  }
  return 0;
}

// The formats pad and cut the names to 8, 16 and 4 characters, the field widths of a SCSI inquiry,
// so a longer name from the drives file cannot shift the closing quote.
void Cdrecord::printInquiry(const DriveInfo& d) const {
  std::printf("Device type    : Removable CD-ROM\n");
  std::printf("Version        : 0\n");
  std::printf("Response Format: 2\n");
  std::printf("Capabilities   : \n");
  std::printf("Vendor_info    : '%-8.8s'\n", d.vendor.c_str());
  std::printf("Identifikation : '%-16.16s'\n", d.product.c_str());
  std::printf("Revision       : '%-4.4s'\n", d.revision.c_str());
  std::printf("Device seems to be: %s.\n",
              d.writer ? "Generic mmc2 DVD-R/DVD-RW" : "Generic mmc2 DVD-ROM");
}

namespace {

// What TEST UNIT READY answers, using up a becoming-ready or no-disc fault when it fires.
std::optional<Sense> unitReady(DriveState& state) {
  // The real conditions come before the faults. A fault is therefore used up only when the drive
  // is idle, closed and holds a medium, and a becoming-ready that fires leaves no-disc for a later
  // question. Firing changes `state`, so the caller has to hold the lock and save.
  if (state.busy()) return senses::longWriteInProgress();
  if (state.trayOpen) return senses::notPresentTrayOpen();
  if (!state.hasMedium()) return senses::notPresentTrayClosed();
  if (state.fire("becoming-ready")) return senses::becomingReady();
  if (state.fire("no-disc")) return senses::notPresentTrayClosed();
  return std::nullopt;
}

}  // namespace

// An inquiry succeeds whether or not a medium is ready. The sense is kept only for the trace, but
// the state must be saved even so, because autoload and the faults may have changed it.
int Cdrecord::inquiry() {
  std::optional<Sense> sense;
  {
    StateLock lock(bus_.dir());
    DriveState state = bus_.load(drive_);
    bus_.autoload(drive_, state, bus_.settings());
    sense = unitReady(state);
    bus_.save(drive_, state);
  }
  const DriveInfo& d = bus_.info(drive_);
  traceCommand(d, commands::inquiry, nullptr, trace_);
  printInquiry(d);
  if (trace_) traceCommand(d, commands::testUnitReady, sense ? &*sense : nullptr, true);
  return 0;
}

// Loads the medium as needed and returns the state of a ready drive, or throws. The result is a
// snapshot: the lock is gone when it returns, so callers that change the drive load the state
// anew.
DriveState Cdrecord::readyDrive() {
  StateLock lock(bus_.dir());
  DriveState state = bus_.load(drive_);
  bus_.autoload(drive_, state, bus_.settings());
  // The loop below asks again while the answer is sense code 0x04 with qualifier 0x01, and each
  // pass can use up another firing of the fault. It does not sleep between the questions.
  std::optional<Sense> sense = unitReady(state);
  // A drive that becomes ready is waited for, as cdrecord does before any real work.
  while (sense && sense->code == 0x04 && sense->qual == 0x01) sense = unitReady(state);
  // Saved before the checks that throw. Otherwise a fault that made this call fail would still be
  // there for the next one, and the autoload would be lost.
  bus_.save(drive_, state);
  // Among the answers unitReady gives, this qualifier stands for a long write in progress. It is
  // told apart from a missing disc, which gets the general message below.
  if (sense && sense->qual == 0x08) {
    failWith(commands::testUnitReady, *sense, "Drive is busy writing.");
  }
  if (sense) throw Failure("No disk / Wrong disk!", 255);
  return state;
}

// Does not return: it traces the failed command with its sense and then throws. Anything that has
// to be recorded, such as the end of a write, must be done before the call.
void Cdrecord::failWith(const ScsiCommand& command, const Sense& sense,
                        const std::string& message) const {
  traceCommand(bus_.info(drive_), command, &sense, trace_);
  throw Failure(message, 255);
}

// Prints nothing for a DVD or an unknown kind. The lead-out is the capacity of the medium, not the
// end of what is written on it. `unknown` swaps the dye and manufacturer lines for those of a disc
// that is not in the table.
void Cdrecord::printAtip(const DriveState& state, bool unknown) const {
  const MediumKind* kind = findKind(state.kind);
  if (!kind || kind->dvd) return;
  std::printf("ATIP info from disk:\n");
  std::printf("  Indicated writing power: 5\n");
  std::printf("  Is not unrestricted\n");
  std::printf("  %s\n", kind->erasable ? "Is erasable" : "Is not erasable");
  if (kind->erasable) {
    std::printf("  Disk sub type: High speed Rewritable (CAV) media (1)\n");
  } else {
    std::printf("  Disk sub type: Medium Type A, high Beta category (A+) (3)\n");
  }
  std::printf("  ATIP start of lead in:  -11634 (%s)\n", msf(-11634).c_str());
  std::printf("  ATIP start of lead out: %lld (%s)\n", static_cast<long long>(state.capacity),
              msf(state.capacity).c_str());
  if (unknown) {
    std::printf("Disk type:    unknown dye (reserved id code)\n");
    std::printf("Manuf. index: -1\n");
    std::printf("Manufacturer: unknown (not in table)\n");
  } else {
    std::printf("Disk type:    Short strategy type (Phthalocyanine or similar)\n");
    std::printf("Manuf. index: 3\n");
    std::printf("Manufacturer: CMC Magnetics Corporation\n");
  }
}

// `blocks` is what the caller is about to write, 0 when it only asks. The remaining count may go
// negative: with 100000 blocks free and 120000 planned it shows -20000. A closed or incomplete
// disc has nothing free, whatever its capacity.
void Cdrecord::printCapacity(const DriveState& state, int64_t blocks) const {
  int64_t current = std::max<int64_t>(0, state.capacity - state.nextWritable());
  if (state.isClosed() || state.isIncomplete()) current = 0;
  std::printf("Blocks total: %lld Blocks current: %lld Blocks remaining: %lld\n",
              static_cast<long long>(state.capacity), static_cast<long long>(current),
              static_cast<long long>(current - blocks));
}

int Cdrecord::atip() {
  bool unknown = false;
  DriveState state = readyDrive();
  {
    // The lock from readyDrive has been released by now, so the fault is taken from a freshly
    // loaded state and not from the snapshot. Saving the snapshot here could undo a change made in
    // between.
    StateLock lock(bus_.dir());
    DriveState fresh = bus_.load(drive_);
    unknown = fresh.fire("unknown-medium").has_value();
    bus_.save(drive_, fresh);
  }
  if (verbose_) printInquiry(bus_.info(drive_));
  printAtip(state, unknown);
  printCapacity(state, 0);
  return 0;
}

int Cdrecord::toc() {
  DriveState state = readyDrive();
  if (state.isBlank()) {
    throw Failure("Cannot read TOC header\ncdrecord: Cannot read TOC/PMA", 255);
  }
  const MediumKind* kind = findKind(state.kind);
  std::vector<Track> tracks;
  if (kind->dvd && kind->erasable) {
    // A DVD+RW has one track that grows with each added session.
    Track whole;
    whole.start = 0;
    whole.blocks = state.sessions.back().end;
    tracks.push_back(whole);
  } else {
    for (const Session& s : state.sessions) tracks.insert(tracks.end(), s.tracks.begin(), s.tracks.end());
  }
  std::printf("first: %d last %d\n", tracks.front().number, tracks.back().number);
  // The value in brackets is the address in 512-byte units, four to a sector: sector 16 shows as
  // 64. Control is 4 for a data track and 0 for audio.
  for (const Track& t : tracks) {
    std::printf("track:%4d lba: %9lld (%9lld) %s adr: 1 control: %d mode: %d\n", t.number,
                static_cast<long long>(t.start), static_cast<long long>(t.start * 4),
                msf(t.start, ':', ':').c_str(), t.audio ? 0 : 4, t.audio ? 0 : 1);
  }
  int64_t lout = state.sessions.back().end;
  std::printf("track:lout lba: %9lld (%9lld) %s adr: 1 control: %d mode: -1\n",
              static_cast<long long>(lout), static_cast<long long>(lout * 4),
              msf(lout, ':', ':').c_str(), tracks.back().audio ? 0 : 4);
  return 0;
}

// Prints the start of the last session and the next writable address, the pair that genisoimage
// needs to add a session. A closed or incomplete disc has no such address and fails. A DVD+RW
// reports 0 as its start because it is treated as one track that begins there.
int Cdrecord::msinfo() {
  DriveState state = readyDrive();
  if (state.isBlank()) throw Failure("Cannot read session offset", 255);
  if (state.isClosed() || state.isIncomplete()) {
    throw Failure("Cannot read first writable address", 255);
  }
  const MediumKind* kind = findKind(state.kind);
  int64_t last = kind->dvd && kind->erasable ? 0 : state.sessions.back().start;
  std::printf("%lld,%lld\n", static_cast<long long>(last),
              static_cast<long long>(state.nextWritable()));
  return 0;
}

// Takes the lock itself. blank and write call it only after the blocks that hold their own locks
// have ended.
int Cdrecord::eject() {
  StateLock lock(bus_.dir());
  DriveState state = bus_.load(drive_);
  if (state.busy()) failWith(commands::testUnitReady, senses::longWriteInProgress(), "Cannot eject: the drive is busy.");
  bus_.eject(drive_, state);
  bus_.save(drive_, state);
  return 0;
}

int Cdrecord::load() {
  StateLock lock(bus_.dir());
  DriveState state = bus_.load(drive_);
  // When autoload changed nothing, for instance because it is switched off, the tray is closed
  // here, so -load shuts it either way.
  if (!bus_.autoload(drive_, state, bus_.settings())) state.trayOpen = false;
  bus_.save(drive_, state);
  return 0;
}

// A speed asked for is capped at what the medium allows: speed=52 on a CD-RW gives 10. Without one
// the maximum is used. The DVD test comes first, so an erasable DVD gets the DVD limit.
int Cdrecord::speedFor(const DriveState& state) const {
  const MediumKind* kind = findKind(state.kind);
  int max = kind && kind->dvd ? kMaxDvdSpeed : kind && kind->erasable ? kMaxCdRwSpeed : kMaxCdSpeed;
  if (speed_ < 0) return max;
  return std::min(speed_, max);
}

// Refuses a wrong type before the drive is touched, then checks writer and medium, waits as long
// as the blanking would take, and only then changes the medium. A dummy run stops short of that
// change but waits just as long.
int Cdrecord::blank() {
  static const char* types[] = {"all", "disc", "disk", "fast", "minimal", "session"};
  bool known = false;
  for (const char* t : types) known = known || blank_ == t;
  if (!known) throw Failure(format("Bad blanking type '%s'. Use blank=help.", blank_.c_str()), 255);
  DriveState state = readyDrive();
  const DriveInfo& d = bus_.info(drive_);
  if (verbose_) printInquiry(d);
  if (!d.writer) {
    throw Failure("Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this target.", 255);
  }
  bool notErasable;
  {
    StateLock lock(bus_.dir());
    DriveState fresh = bus_.load(drive_);
    notErasable = fresh.fire("not-erasable").has_value();
    bus_.save(drive_, fresh);
  }
  const MediumKind* kind = findKind(state.kind);
  printAtip(state, false);
  printCapacity(state, 0);
  if (kind->dvd) failWith(commands::blank, senses::invalidField(), "Cannot blank disk, aborting.");
  if (!kind->erasable || notErasable) {
    failWith(commands::blank, senses::incompatibleFormat(), "Cannot blank disk, aborting.");
  }
  int speed = speedFor(state);
  std::printf("Starting to write CD/DVD at speed %d in %s BLANK mode.\n", speed,
              dummy_ ? "dummy" : "real");
  std::printf("Last chance to quit, starting %s write in %d seconds.\n", dummy_ ? "dummy" : "real",
              gracetime_);
  bool fast = blank_ == "fast" || blank_ == "minimal";
  bool session = blank_ == "session";
  std::printf("%s\n", fast ? "Blanking PMA, TOC, pma area"
                           : session ? "Blanking last session" : "Blanking entire disk");
  std::fflush(stdout);
  // A fast blank takes about four minutes at 1x, a full one as long as writing the whole disc.
  int64_t blocks = fast ? 240 * 75 : state.capacity;
  // Blanking a session is paced by the length of that session alone: one from sector 20000 to
  // 50000 takes as long as writing 30000 sectors.
  if (session && !state.sessions.empty()) {
    blocks = state.sessions.back().end - state.sessions.back().start;
  }
  Pacer pacer(Pacer::kCdSpeed, speed, bus_.settings().pace);
  // Waits without the lock and with the medium still untouched, so stopping the program here loses
  // nothing. Other programs may use the drive meanwhile, which is why the state is loaded and
  // tested for a writer again below.
  pacer.wait(blocks * kBlock);
  if (!dummy_) {
    StateLock lock(bus_.dir());
    DriveState fresh = bus_.load(drive_);
    bus_.checkNotBusy(drive_, fresh);
    // Only with an earlier session left is the last one cut off. A disc with a single session is
    // wiped as a whole, as with the other types.
    if (session && fresh.sessions.size() > 1) {
      Session last = fresh.sessions.back();
      fresh.sessions.pop_back();
      for (const Track& t : last.tracks) {
        // Audio tracks have files of their own, while data tracks share the image and go with its
        // truncation below.
        if (t.audio) ::unlink(bus_.trackPath(drive_, t.number).c_str());
      }
      struct stat st;
      if (::stat(bus_.imagePath(drive_).c_str(), &st) == 0) {
        DiscImage image(bus_.imagePath(drive_), false);
        // Cuts the image where the session before ends: at sector 1000 that is 2048000 bytes. The
        // minimum keeps a shorter file from being lengthened.
        image.truncate(std::min<int64_t>(st.st_size, fresh.sessions.back().end * kBlock));
      }
    } else {
      fresh.sessions.clear();
      bus_.wipe(drive_);
    }
    fresh.fire("may-not-fit");  // nothing else is used up by a blank
    bus_.save(drive_, fresh);
  }
  std::printf("Blanking time:   %.3fs\n", pacer.elapsed());
  if (eject_) return eject();
  return 0;
}

// Opens each source and settles its length, so that a missing or unusable file is reported before
// the target drive is made ready. Afterwards `fd` stands at the first byte to copy and `bytes`
// holds the length, or -1 for standard input without a tsize.
void Cdrecord::openSources(std::vector<Source>& sources) {
  for (Source& s : sources) {
    if (s.isosize) {
      // The size of the ISO 9660 file system, read from a device (another drive's medium) or a
      // file.
      std::string file = s.path;
      if (DriveTable::looksLikeDevice(s.path)) {
        int source = bus_.table().find(s.path);
        if (source < 0) throw Failure(format("No such file or directory. Cannot open '%s'.", s.path.c_str()), 255);
        // The source drive is asked as if a person had just used it, so its tray may close. The
        // new state is saved before the medium is judged, and a drive without readable data ends
        // the run.
        StateLock lock(bus_.dir());
        DriveState st = bus_.load(source);
        bus_.autoload(source, st, bus_.settings());
        bus_.save(source, st);
        if (!st.hasMedium() || st.trayOpen || st.isBlank()) {
          throw Failure(format("No medium found. Cannot open '%s'.", s.path.c_str()), 255);
        }
        file = bus_.imagePath(source);
        DiscImage(file, true);  // a medium whose bytes were never written reads as zeros
      }
      s.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (s.fd < 0) {
        throw Failure(format("%s. Cannot open '%s'.", std::strerror(errno), s.path.c_str()), 255);
      }
      DiscImage probe(file, false);
      int64_t blocks = probe.isoBlocks(0);
      // Without a file system there is no size to go by, so the source is refused. On success
      // `continue` skips the rest, and a tsize given for this source plays no part.
      if (blocks <= 0) throw Failure(format("Cannot get isosize of '%s'.", s.path.c_str()), 255);
      s.bytes = blocks * kBlock;
      continue;
    }
    if (s.path == "-") {
      if (s.audio) throw Failure("Audio tracks from stdin are not supported by the virtual drive.", 255);
      s.fd = 0;
      s.bytes = s.tsize;
      continue;
    }
    s.fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.fd < 0) {
      throw Failure(format("%s. Cannot open '%s'.", std::strerror(errno), s.path.c_str()), 255);
    }
    struct stat st;
    ::fstat(s.fd, &st);
    // Opening a directory for reading succeeds on POSIX systems, so it has to be refused here.
    if (S_ISDIR(st.st_mode)) throw Failure(format("Is a directory. Cannot read '%s'.", s.path.c_str()), 255);
    if (s.audio) {
      AudioFile wav;
      std::string problem = wav.read(s.fd, st.st_size);
      if (!problem.empty()) {
        throw Failure(format("Inappropriate audio coding in '%s' (%s).", s.path.c_str(), problem.c_str()), 255);
      }
      s.offset = wav.dataOffset;
      s.bytes = wav.dataBytes;
      // Skips the header of the audio file. TrackWriter is given no position in the source, so the
      // descriptor itself has to stand at the first sample.
      if (::lseek(s.fd, s.offset, SEEK_SET) < 0) throw Failure("cannot seek " + s.path, 255);
    } else {
      // A tsize beyond the end of the file is accepted here; write then finds fewer bytes than
      // promised and fails with a premature EOF.
      s.bytes = s.tsize >= 0 ? s.tsize : st.st_size;
    }
  }
}

// Plans the tracks from the next writable sector, reports and checks everything that can stop the
// write, and only then records the session and copies. Up to that record a failure leaves the
// sessions on the medium as they were; after it the failures handled here go through `finish`
// first, which frees the drive.
int Cdrecord::write() {
  if (waiti_) {
    // Wait for the first bytes of the input before opening the drive.
    for (const Source& s : sources_) {
      if (s.path == "-") {
        pollfd p{0, POLLIN, 0};
        // A signal can interrupt poll, which then has to be called again; other results end the
        // wait.
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        break;
      }
    }
  }
  openSources(sources_);

  // Lay the tracks out.
  const DriveInfo& d = bus_.info(drive_);
  DriveState state = readyDrive();
  const MediumKind* kind = findKind(state.kind);
  // Points into `sources_`, which must not grow or shrink while the plan is in use.
  struct Planned {
    Source* source;
    Track track;
  };
  std::vector<Planned> plan;
  int64_t next = state.nextWritable();
  int number = state.nextTrackNumber();
  int64_t at = next;
  for (Source& s : sources_) {
    Track t;
    t.number = number++;
    t.audio = s.audio;
    t.start = at;
    if (s.audio) {
      if (!pad_ && s.bytes % kAudioSector != 0) {
        throw Failure(format("Bad audio track size %lld for track %02d.\n"
                             "cdrecord: Audio tracks need a multiple of %lld bytes (use -pad).",
                             static_cast<long long>(s.bytes), t.number,
                             static_cast<long long>(kAudioSector)),
                      255);
      }
      // Rounds up to whole audio sectors of 2352 bytes: 5000 bytes take (5000 + 2351) / 2352 = 3.
      // Without -pad the check above has already refused such a length.
      t.blocks = (s.bytes + kAudioSector - 1) / kAudioSector;
    } else {
      // Input of unknown length counts as 0 blocks for now; the layout is corrected once its end
      // has been reached.
      t.blocks = s.bytes < 0 ? 0 : (s.bytes + kBlock - 1) / kBlock;
    }
    t.blocks += s.padBlocks;
    at += t.blocks;
    plan.push_back({&s, t});
  }
  int64_t totalBlocks = at - next;

  if (verbose_) {
    std::printf("scsidev: '%s'\n", d.address.c_str());
    std::printf("scsibus: %d target: %d lun: %d\n", d.bus, d.target, d.lun);
    printInquiry(d);
    std::printf("Using generic SCSI-3/mmc%s driver (%s).\n",
                kind->dvd ? "DVD-R(W)" : "   CD-R/CD-RW", kind->dvd ? "mmc_mdvd" : "mmc_cdr");
    std::printf("Driver flags   : MMC-3 SWABAUDIO BURNFREE\n");
    std::printf("Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R\n");
  }
  if (!d.writer) {
    throw Failure("Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this target.", 255);
  }
  for (const Planned& p : plan) {
    int64_t mb = megabytes(p.source->bytes < 0 ? 0 : p.source->bytes);
    if (p.track.audio) {
      // CD audio runs at 44100 * 4 = 176400 bytes a second. A track of 264600 bytes gives 1 second
      // and 88200 * 100 / 176400 = 50 hundredths, shown as 00:01.50.
      int64_t seconds = p.source->bytes / (44100 * 4);
      std::printf("Track %02d: audio %4lld MB (%02lld:%02lld.%02lld) %spreemp%s\n", p.track.number,
                  static_cast<long long>(mb), static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60),
                  static_cast<long long>(p.source->bytes % (44100 * 4) * 100 / (44100 * 4)),
                  "no ", pad_ ? " pad" : "");
    } else if (p.source->bytes < 0) {
      std::printf("Track %02d: data  unknown length\n", p.track.number);
    } else {
      std::printf("Track %02d: data  %4lld MB\n", p.track.number, static_cast<long long>(mb));
    }
  }
  // Time is counted at 75 sectors a second: 10000 sectors show as 02:13.33, the 25 left over being
  // a third of a second.
  std::printf("Total size:    %4lld MB (%02lld:%02lld.%02lld) = %lld sectors\n",
              static_cast<long long>(totalBlocks * kBlock >> 20),
              static_cast<long long>(totalBlocks / 4500), static_cast<long long>(totalBlocks / 75 % 60),
              static_cast<long long>(totalBlocks % 75 * 100 / 75), static_cast<long long>(totalBlocks));
  std::printf("Lout start:    %4lld MB (%s) = %lld sectors\n",
              static_cast<long long>(at * kBlock >> 20), msf(at).c_str(), static_cast<long long>(at));
  std::printf("Current Secsize: 2048\n");

  // Faults and the medium's own objections, in the order a drive would meet them.
  bool unknown, mayNotFit, highSpeed, hardware, firstWritable;
  std::optional<Fault> sense, crash;
  {
    // The faults are taken together in one locked step. Those that fire are used up even if an
    // earlier one ends the run below. A dummy run leaves sense and crash for a real write.
    StateLock lock(bus_.dir());
    DriveState fresh = bus_.load(drive_);
    unknown = fresh.fire("unknown-medium").has_value();
    highSpeed = fresh.fire("high-speed").has_value();
    firstWritable = fresh.fire("first-writable-address").has_value();
    mayNotFit = fresh.fire("may-not-fit").has_value();
    hardware = fresh.fire("hardware-error").has_value();
    if (!dummy_) {
      sense = fresh.fire("sense");
      crash = fresh.fire("crash");
    }
    bus_.save(drive_, fresh);
  }
  printAtip(state, unknown);
  if (highSpeed) {
    std::printf("Trying to use high speed medium on low speed writer.\n");
    throw Failure("Cannot write on this medium at this speed.", 255);
  }
  printCapacity(state, totalBlocks);
  if (firstWritable) throw Failure("Cannot read first writable address", 255);
  if (kind->dvd && kind->erasable) {
    failWith(commands::write, senses::incompatibleFormat(), "Cannot write this medium: it is a DVD+RW.");
  }
  bool audio = false;
  for (const Planned& p : plan) audio = audio || p.track.audio;
  if (audio && kind->dvd) throw Failure("Audio tracks cannot be written to a DVD.", 255);
  if (state.isIncomplete()) {
    failWith(commands::write, senses::commandSequenceError(), "The disk holds an unfinished session.");
  }
  if (state.isClosed()) {
    failWith(commands::write, senses::invalidAddressForWrite(), "Cannot write to a closed disk.");
  }
  // Only a warning. The write still starts, and a source that is too long fails when its track
  // reaches the capacity of the medium.
  if (mayNotFit || at > state.capacity) {
    std::printf("WARNING: Data may not fit on current disk.\n");
  }
  if (unknown) throw Failure("Unsupported medium (unknown manufacturer), cannot write.", 255);

  int speed = speedFor(state);
  const char* mode = dummy_ ? "dummy" : "real";
  std::printf("Starting to write CD/DVD at speed %d in %s %s mode for %s session.\n", speed, mode,
              dao_ ? "SAO" : "TAO", multi_ ? "multi" : "single");
  std::printf("Last chance to quit, starting %s write in %d seconds.\n", mode, gracetime_);
  std::fflush(stdout);
  // Stands before the session is recorded, so this failure adds nothing to the disc.
  if (hardware) {
    std::printf("cdrecord: Drive needs to reload the media to return to proper status.\n");
    std::printf("Re-load disk and hit <CR>\n");
    std::fflush(stdout);
    throw Failure("Hardware error: the drive gave up.", 255);
  }

  // Record the session as incomplete before the first byte lands, so that a writer that dies
  // leaves a disc whose state says so.
  Session session;
  session.start = next;
  session.end = at;
  session.status = Session::Status::incomplete;
  for (const Planned& p : plan) session.tracks.push_back(p.track);
  if (!dummy_) {
    StateLock lock(bus_.dir());
    DriveState fresh = bus_.load(drive_);
    bus_.checkNotBusy(drive_, fresh);
    // The sector addresses were planned on the snapshot from readyDrive. Another kind of medium or
    // another number of sessions would make them wrong.
    if (fresh.kind != state.kind || fresh.sessions.size() != state.sessions.size()) {
      throw Failure("The medium was changed while the write was prepared.", 255);
    }
    fresh.sessions.push_back(session);
    // Marks the drive as being written by this process until `finish` sets it back to 0.
    fresh.writerPid = ::getpid();
    bus_.save(drive_, fresh);
  }

  // Stores the outcome of the write. `session` is captured by reference, so the track lengths and
  // byte counts corrected during the copy are what gets saved. The record is replaced only if the
  // last session on the disc starts where this one does; the drive is freed in either case.
  auto finish = [&](Session::Status status) {
    if (dummy_) return;
    StateLock lock(bus_.dir());
    DriveState fresh = bus_.load(drive_);
    if (!fresh.sessions.empty() && fresh.sessions.back().start == session.start) {
      Session& s = fresh.sessions.back();
      s = session;
      s.status = status;
    }
    fresh.writerPid = 0;
    bus_.save(drive_, fresh);
  };

  Pacer pacer(kind->dvd ? Pacer::kDvdSpeed : Pacer::kCdSpeed, speed, bus_.settings().pace);
  // `paced` counts the bytes of the whole write and `sinceStart` those of the finished tracks, so
  // the speed is kept across track borders.
  int64_t paced = 0;
  int64_t sinceStart = 0;
  std::unique_ptr<DiscImage> image;
  if (!dummy_) image = std::make_unique<DiscImage>(bus_.imagePath(drive_), true);
  bool fromPipe = false;
  for (const Planned& p : plan) fromPipe = fromPipe || p.source->path == "-";
  if (fromPipe) std::printf("Waiting for reader process to fill input buffer ... input buffer ready.\n");

  for (size_t i = 0; i < plan.size(); ++i) {
    Planned& p = plan[i];
    Source& s = *p.source;
    Track& track = session.tracks[i];
    std::printf("Starting new track at sector: %lld\n", static_cast<long long>(track.start));
    std::fflush(stdout);
    int out = -1;
    int64_t offset = track.start * kBlock;
    std::unique_ptr<DiscImage> trackFile;
    // An audio track goes to a WAV file of its own, emptied first so that no old tail remains. The
    // header can be written up front because the length is known: openSources refuses audio from
    // standard input. In a dummy run `out` stays -1.
    if (!dummy_ && s.audio) {
      trackFile = std::make_unique<DiscImage>(bus_.trackPath(drive_, track.number), true);
      trackFile->truncate(0);
      std::string header = AudioFile::header(s.bytes);
      trackFile->writeAt(header.data(), header.size(), 0);
      out = trackFile->fd();
      offset = header.size();
    } else if (!dummy_) {
      image->punch(offset, track.blocks * kBlock);
      out = image->fd();
    }
    // The medium ends at its capacity: bytes beyond it cannot be written.
    int64_t room = (state.capacity - track.start) * (s.audio ? kAudioSector : kBlock);
    int64_t want = s.bytes;
    bool overrun = false;
    // A source of known length is cut to the room left and marked as an overrun, which is reported
    // after what fits has been copied. With 100 data sectors left, a source of 300000 bytes is cut
    // to 204800. For unknown length the room is simply the limit.
    if (want < 0 || want > room) {
      overrun = want > room;
      want = std::max<int64_t>(0, room);
      if (s.bytes < 0) overrun = false;
    }
    int64_t totalMB = megabytes(s.bytes < 0 ? 0 : s.bytes);
    int64_t shownMB = -1;
    auto show = [&](int64_t done, bool final) {
      int64_t mb = megabytes(done);
      // The callback may run far more often than the number shown changes, so repeats are skipped.
      // The last call for a track prints in any case, to end the line.
      if (mb == shownMB && !final) return;
      shownMB = mb;
      if (s.bytes >= 0) {
        std::printf("\rTrack %02d: %4lld of %4lld MB written (fifo 100%%) [buf  99%%] %5.1fx.",
                    track.number, static_cast<long long>(mb), static_cast<long long>(totalMB),
                    pacer.shownSpeed(paced));
      } else {
        std::printf("\rTrack %02d: %4lld MB written (fifo 100%%) [buf  99%%] %5.1fx.", track.number,
                    static_cast<long long>(mb), pacer.shownSpeed(paced));
      }
      if (final) std::printf("\n");
      std::fflush(stdout);
    };
    // The error comes halfway through the track: at 5 MB of 10 MB. It is at least 1, so that it
    // cannot fire before a byte was copied; -1 means there is no such fault.
    int64_t senseAt = sense ? std::max<int64_t>(1, (want < 0 ? kBlock : want) / 2) : -1;
    int64_t copied = 0;
    try {
      TrackWriter writer(s.fd, out, offset);
      copied = writer.copy(want, [&](int64_t done) {
        paced = sinceStart + done;
        pacer.wait(paced);
        show(done, false);
        if (crash) {
          long long after = 0;
          if (!crash->args.empty()) parseNumber(crash->args[0], after);
          // Counts megabytes over all tracks. Output is flushed first because SIGKILL discards
          // what is still buffered. `finish` does not run, so the session stays incomplete with
          // this process as its writer.
          if (megabytes(paced) >= after) {
            std::fflush(stdout);
            ::raise(SIGKILL);
          }
        }
        if (senseAt >= 0 && done >= senseAt) {
          // Set before the throw, because both the stored session and the error message take the
          // count from here.
          track.bytes = done;
          Sense failure;
          const std::vector<std::string>& a = sense->args;
          long long key = 3, code = 0x0C, qual = 0;
          if (a.size() > 0) parseNumber(a[0], key);
          if (a.size() > 1) parseNumber(a[1], code);
          if (a.size() > 2) parseNumber(a[2], qual);
          failure.key = static_cast<int>(key);
          failure.code = static_cast<int>(code);
          failure.qual = static_cast<int>(qual);
          for (size_t k = 3; k < a.size(); ++k) failure.text += (k > 3 ? " " : "") + a[k];
          if (failure.text.empty()) failure.text = "write error";
          // Leaves TrackWriter's copy from inside the callback; the handler below records the
          // session and turns the sense into a Failure.
          throw SenseStop{failure};
        }
      });
    } catch (const SenseStop& stop) {
      std::printf("\n");
      // Has to come before failWith, which throws and would leave the drive marked as busy.
      finish(Session::Status::incomplete);
      failWith(commands::write, stop.sense,
               format("write track data: error after %lld bytes", static_cast<long long>(track.bytes)));
    }
    track.bytes = copied;
    sinceStart += copied;
    if (s.bytes < 0) {
      // Standard input without tsize: the track is as long as the input was.
      track.blocks = (copied + kBlock - 1) / kBlock + s.padBlocks;
      // The gap between the real end of this track and the planned start of what follows. For a
      // first track at sector 0, planned with 0 blocks, 5000 bytes read give 3 blocks and a shift
      // of 3, by which the later tracks and the session's end move.
      int64_t shift = track.start + track.blocks - (i + 1 < plan.size() ? plan[i + 1].track.start : session.end);
      for (size_t k = i + 1; k < plan.size(); ++k) session.tracks[k].start += shift;
      session.end += shift;
      totalMB = megabytes(copied);
    }
    show(copied, true);
    if (overrun) {
      finish(Session::Status::incomplete);
      failWith(commands::write, senses::addressOutOfRange(),
               format("write track data: error after %lld bytes", static_cast<long long>(copied)));
    }
    // Input that ended early spoils the track: the session is kept as incomplete and the run
    // fails.
    if (s.bytes >= 0 && copied < s.bytes) {
      finish(Session::Status::incomplete);
      throw Failure(format("Input/output error. Premature EOF on %s: only %lld of %lld bytes read.\n"
                           "cdrecord: write track data: error after %lld bytes",
                           s.path == "-" ? "stdin" : s.path.c_str(), static_cast<long long>(copied),
                           static_cast<long long>(s.bytes), static_cast<long long>(copied)),
                    255);
    }
    // Makes the image reach the end of the track, including the padding and the unused rest of the
    // last sector, which the copy did not write.
    if (!dummy_ && !s.audio) image->extend((track.start + track.blocks) * kBlock);
    std::printf("Track %02d: Total bytes read/written: %lld/%lld (%lld sectors).\n", track.number,
                static_cast<long long>(copied),
                static_cast<long long>(track.blocks * (s.audio ? kAudioSector : kBlock)),
                static_cast<long long>(track.blocks));
  }
  std::printf("Writing  time:   %.3fs\n", pacer.elapsed());
  std::printf("Fixating...\n");
  std::fflush(stdout);
  // Closing a session takes a couple of seconds on a real drive.
  double fixating = Pacer::pause(2.0, bus_.settings().pace);
  // Comes after the pause, so a program killed while fixating leaves an incomplete session. An
  // open session allows another one to be added; a closed one ends the disc.
  finish(multi_ ? Session::Status::open : Session::Status::closed);
  std::printf("Fixating time:   %.3fs\n", fixating);
  if (dummy_) std::printf("WARNING: Dummy mode, nothing was written.\n");
  if (eject_) return eject();
  return 0;
}

}  // namespace vdrive
