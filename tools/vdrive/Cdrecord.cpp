#include "Cdrecord.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "CdrecordText.h"
#include "DiscImage.h"
#include "Failure.h"
#include "Medium.h"
#include "Pacer.h"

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
    case 's':
    case 'S':
      unit = kBlock;
      break;
    case 'b':
    case 'B':
      unit = 512;
      break;
    case 'k':
    case 'K':
      unit = 1024;
      break;
    case 'm':
    case 'M':
      unit = 1 << 20;
      break;
    case 'g':
    case 'G':
      unit = int64_t{1} << 30;
      break;
    default:
      unit = 0;
  }
  if (unit) digits.pop_back();
  long long value;
  if (!parseNumber(digits, value) || value < 0) return false;
  bytes = value * (unit ? unit : 1);
  return true;
}

bool endsWith(const std::string& text, const char* suffix) {
  size_t n = std::strlen(suffix);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

}  // namespace

Cdrecord::Cdrecord(std::vector<std::string> args) : args_(std::move(args)) {}

void Cdrecord::parse() {
  bool audioMode = false, dataMode = false, nextIsosize = false;
  int64_t tsize = -1, padBlocks = 0;
  for (const std::string& a : args_) {
    auto value = [&](const char* key) -> const char* {
      size_t n = std::strlen(key);
      return a.compare(0, n, key) == 0 ? a.c_str() + n : nullptr;
    };
    auto number = [&](const char* v, const char* what) {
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
      if (a.find('=') != std::string::npos && a != "-") {
        throw Failure(format("Bad Option: %s.", a.c_str()), 255);
      }
      Source s;
      s.path = a;
      s.audio = audioMode || (!dataMode && (endsWith(a, ".wav") || endsWith(a, ".au")));
      s.isosize = nextIsosize;
      s.tsize = tsize;
      s.padBlocks = padBlocks;
      sources_.push_back(s);
      nextIsosize = false;
      tsize = -1;
      padBlocks = 0;
    } else {
      throw Failure(format("Bad Option: %s.", a.c_str()), 255);
    }
  }
}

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
  if (scanbus_) return scanbus();

  drive_ = dev_.empty() ? bus_.table().firstWriter() : bus_.table().find(dev_);
  if (drive_ < 0) {
    throw Failure(
        format("No such device or address. Cannot open SCSI driver!\n"
               "cdrecord: For possible targets try 'cdrecord -scanbus'.%s",
               dev_.empty() ? "" : format(" (no virtual drive '%s')", dev_.c_str()).c_str()),
        255);
  }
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

int Cdrecord::inquiry() {
  DriveState state;
  std::optional<Sense> sense = bus_.testUnitReady(drive_, state, false);
  const DriveInfo& d = bus_.info(drive_);
  traceCommand(d, commands::inquiry, nullptr, trace_);
  printInquiry(d);
  if (trace_) traceCommand(d, commands::testUnitReady, sense ? &*sense : nullptr, true);
  return 0;
}

DriveState Cdrecord::readyDrive() {
  // A drive that becomes ready is waited for, as cdrecord does before any real work.
  DriveState state;
  std::optional<Sense> sense = bus_.testUnitReady(drive_, state, true);
  if (sense && sense->qual == 0x08) {
    failWith(commands::testUnitReady, *sense, "Drive is busy writing.");
  }
  if (sense) throw Failure("No disk / Wrong disk!", 255);
  return state;
}

void Cdrecord::failWith(const ScsiCommand& command, const Sense& sense,
                        const std::string& message) const {
  traceCommand(bus_.info(drive_), command, &sense, trace_);
  throw Failure(message, 255);
}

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
    for (const Session& s : state.sessions)
      tracks.insert(tracks.end(), s.tracks.begin(), s.tracks.end());
  }
  std::printf("first: %d last %d\n", tracks.front().number, tracks.back().number);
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

int Cdrecord::eject() {
  StateLock lock(bus_.dir());
  DriveState state = bus_.load(drive_);
  if (state.busy())
    failWith(commands::testUnitReady, senses::longWriteInProgress(),
             "Cannot eject: the drive is busy.");
  bus_.eject(drive_, state);
  bus_.save(drive_, state);
  return 0;
}

int Cdrecord::load() {
  StateLock lock(bus_.dir());
  DriveState state = bus_.load(drive_);
  if (!bus_.reload(drive_, state) && !bus_.autoload(drive_, state, bus_.settings())) {
    state.trayOpen = false;
  }
  bus_.save(drive_, state);
  return 0;
}

int Cdrecord::speedFor(const DriveState& state) const {
  const MediumKind* kind = findKind(state.kind);
  int max = kind && kind->dvd ? kMaxDvdSpeed : kind && kind->erasable ? kMaxCdRwSpeed : kMaxCdSpeed;
  if (speed_ < 0) return max;
  return std::min(speed_, max);
}

int Cdrecord::blank() {
  static const char* types[] = {"all", "disc", "disk", "fast", "minimal", "session"};
  bool known = false;
  for (const char* t : types) known = known || blank_ == t;
  if (!known) throw Failure(format("Bad blanking type '%s'. Use blank=help.", blank_.c_str()), 255);
  DriveState state = readyDrive();
  const DriveInfo& d = bus_.info(drive_);
  if (verbose_) printInquiry(d);
  if (!d.writer) {
    throw Failure("Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this target.",
                  255);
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
  std::printf("%s\n", fast      ? "Blanking PMA, TOC, pma area"
                      : session ? "Blanking last session"
                                : "Blanking entire disk");
  std::fflush(stdout);
  // A fast blank takes about four minutes at 1x, a full one as long as writing the whole disc.
  int64_t blocks = fast ? 240 * 75 : state.capacity;
  if (session && !state.sessions.empty()) {
    blocks = state.sessions.back().end - state.sessions.back().start;
  }
  Pacer pacer(Pacer::kCdSpeed, speed, bus_.settings().pace);
  pacer.wait(blocks * kBlock);
  if (!dummy_) {
    StateLock lock(bus_.dir());
    DriveState fresh = bus_.load(drive_);
    bus_.checkNotBusy(drive_, fresh);
    if (session && fresh.sessions.size() > 1) {
      Session last = fresh.sessions.back();
      fresh.sessions.pop_back();
      for (const Track& t : last.tracks) {
        if (t.audio) ::unlink(bus_.trackPath(drive_, t.number).c_str());
      }
      struct stat st;
      if (::stat(bus_.imagePath(drive_).c_str(), &st) == 0) {
        DiscImage image(bus_.imagePath(drive_), false);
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

}  // namespace vdrive
