// cdrecord-dummy's writes: data tracks from a pipe or a file, audio tracks, -isosize copies.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "AudioFile.h"
#include "Cdrecord.h"
#include "CdrecordText.h"
#include "DiscImage.h"
#include "DriveBuffer.h"
#include "Failure.h"
#include "Medium.h"
#include "Pacer.h"
#include "StopSignal.h"
#include "TrackWriter.h"

namespace vdrive {

namespace {

// Thrown from the progress of a copy to stop it with a sense error.
struct SenseStop {
  // Carries the sense built in the copy callback out through TrackWriter::copy to the handler in
  // write(), which records the session before it reports the error.
  Sense sense;
};

// Thrown from the progress of a copy when the drive buffer ran empty without BURN-Free.
struct UnderrunStop {};

// What cdrecord writes to the drive with one command, and so counts as one put into its fifo
// and one get out of it.
constexpr int64_t kFifoUnit = 31 * 2048;

// A line of cdrecord's own (on standard error, after what standard output holds).
void note(const std::string& text) {
  // Standard output is flushed first so that the lines stay in order when both streams go to the
  // same terminal or log.
  std::fflush(stdout);
  std::fprintf(stderr, "cdrecord: %s\n", text.c_str());
  std::fflush(stderr);
}

// The fifo's account at the end of a write.
void fifoStats(const DriveBuffer& buffer, int64_t read, int64_t written) {
  if (buffer.fifoBytes() == 0) return;
  const BufferRecord& r = buffer.record();
  // Rounds up, so a last, partly filled unit counts as a whole one: 100000 bytes in units of 63488
  // are 2 puts, and 0 bytes are none.
  note(format("fifo had %lld puts and %lld gets.",
              static_cast<long long>((read + kFifoUnit - 1) / kFifoUnit),
              static_cast<long long>((written + kFifoUnit - 1) / kFifoUnit)));
  note(format("fifo was %d times empty and %d times full, min fill was %d%%.", r.fifoEmpty,
              r.fifoFull, r.minFifoFill));
}

}  // namespace

// Gives each source its descriptor, the position of its data and its length. On return `bytes` is
// -1 only for standard input without tsize=, and write() takes that as "length unknown until the
// input ends". A source that cannot be used throws Failure with status 255.
void Cdrecord::openSources(std::vector<Source>& sources) {
  for (Source& s : sources) {
    if (s.isosize) {
      // The size of the ISO 9660 file system, read from a device (another drive's medium) or a
      // file.
      std::string file = s.path;
      if (DriveTable::looksLikeDevice(s.path)) {
        int source = bus_.table().find(s.path);
        if (source < 0)
          throw Failure(format("No such file or directory. Cannot open '%s'.", s.path.c_str()),
                        255);
        // The lock covers load, autoload and save as one step and ends with this block, so it is
        // no longer held when write() goes on to readyDrive().
        StateLock lock(bus_.dir());
        DriveState st = bus_.load(source);
        bus_.autoload(source, st, bus_.settings());
        // Saved before the medium is checked, so that what autoload changed is kept even when the
        // check below fails.
        bus_.save(source, st);
        if (!st.hasMedium() || st.trayOpen || st.isBlank()) {
          throw Failure(format("No medium found. Cannot open '%s'.", s.path.c_str()), 255);
        }
        file = bus_.imagePath(source);
        DiscImage(file, true);  // a medium whose bytes were never written reads as zeros
      }
      // The probe below opens the file a second time, so its reads leave the position of this
      // descriptor at the start, where the copy begins.
      s.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (s.fd < 0) {
        throw Failure(format("%s. Cannot open '%s'.", std::strerror(errno), s.path.c_str()), 255);
      }
      DiscImage probe(file, false);
      int64_t blocks = probe.isoBlocks(0);
      // Also catches the -1 that isoBlocks() gives when there is no ISO 9660 file system at block
      // 0.
      if (blocks <= 0) throw Failure(format("Cannot get isosize of '%s'.", s.path.c_str()), 255);
      s.bytes = blocks * kBlock;
      continue;
    }
    if (s.path == "-") {
      // A WAV source needs a file size for its header check and a seek to its samples, and a pipe
      // offers neither.
      if (s.audio)
        throw Failure("Audio tracks from stdin are not supported by the virtual drive.", 255);
      s.fd = 0;
      // Stays -1 when no tsize= was given.
      s.bytes = s.tsize;
      continue;
    }
    s.fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.fd < 0) {
      throw Failure(format("%s. Cannot open '%s'.", std::strerror(errno), s.path.c_str()), 255);
    }
    struct stat st;
    ::fstat(s.fd, &st);
    // Opening a directory read-only succeeds, so it has to be refused here rather than by the open
    // above.
    if (S_ISDIR(st.st_mode))
      throw Failure(format("Is a directory. Cannot read '%s'.", s.path.c_str()), 255);
    if (s.audio) {
      AudioFile wav;
      std::string problem = wav.read(s.fd, st.st_size);
      if (!problem.empty()) {
        throw Failure(
            format("Inappropriate audio coding in '%s' (%s).", s.path.c_str(), problem.c_str()),
            255);
      }
      s.offset = wav.dataOffset;
      s.bytes = wav.dataBytes;
      // Reading the header may have moved the file position. The copy has to start at the first
      // sample, or header bytes would land in the track as sound.
      if (::lseek(s.fd, s.offset, SEEK_SET) < 0) throw Failure("cannot seek " + s.path, 255);
    } else {
      // An announced tsize= wins over the file's real size. A longer file is cut at tsize, while a
      // shorter one ends in the "Premature EOF" failure of write().
      s.bytes = s.tsize >= 0 ? s.tsize : st.st_size;
    }
  }
}

// Plans the tracks from the medium's next writable block, prints what cdrecord prints, and lets
// faults and the medium object before anything is recorded. A real write then runs between
// beginWrite() and one of endWrite() or dropWrite(); a dummy run goes through the same copy
// without touching the image or the session record. Failures leave as exceptions, after the
// session was marked incomplete if copying had begun.
int Cdrecord::write() {
  if (waiti_) {
    // Wait for the first bytes of the input before opening the drive.
    for (const Source& s : sources_) {
      if (s.path == "-") {
        pollfd p{0, POLLIN, 0};
        // Waits without a time limit and starts again when a signal interrupts it. The end of the
        // input also wakes poll, so an empty pipe does not hang here.
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        break;
      }
    }
  }
  // Comes before readyDrive() so that a missing or unsuitable input fails before a fault of the
  // target drive is used up.
  openSources(sources_);

  // Lay the tracks out.
  const DriveInfo& d = bus_.info(drive_);
  // This is a snapshot, as the lock is released again on return. beginWrite() later gets it as the
  // expected state and fails if the medium was changed in between.
  DriveState state = readyDrive();
  const MediumKind* kind = findKind(state.kind);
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
      // Without -pad a partial last sector is refused. With it the count below rounds up: at 2352
      // bytes a sector, 5000 bytes take 3 blocks.
      if (!pad_ && s.bytes % kAudioSector != 0) {
        throw Failure(
            format("Bad audio track size %lld for track %02d.\n"
                   "cdrecord: Audio tracks need a multiple of %lld bytes (use -pad).",
                   static_cast<long long>(s.bytes), t.number, static_cast<long long>(kAudioSector)),
            255);
      }
      t.blocks = (s.bytes + kAudioSector - 1) / kAudioSector;
    } else {
      // An input of unknown length is planned with 0 blocks plus its padding. The real count is
      // set after the copy, and the later tracks move up then.
      t.blocks = s.bytes < 0 ? 0 : (s.bytes + kBlock - 1) / kBlock;
    }
    t.blocks += s.padBlocks;
    // Tracks lie back to back, each starting where the one before it ends, padding included. After
    // the loop `at` is the first block behind the session.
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
    Settings settings = bus_.settings();
    std::printf("Drive buf size : %lu = %lu KB\n", settings.bufferKB * 1024UL,
                static_cast<unsigned long>(settings.bufferKB));
    std::printf("FIFO size      : %lu = %lu KB\n", settings.fifoKB * 1024UL,
                static_cast<unsigned long>(settings.fifoKB));
  }
  if (!d.writer) {
    throw Failure("Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this target.",
                  255);
  }
  for (const Planned& p : plan) {
    int64_t mb = megabytes(p.source->bytes < 0 ? 0 : p.source->bytes);
    if (p.track.audio) {
      // A second of CD audio is 44100 * 4 = 176400 bytes. For 1000000 bytes this gives 5 seconds,
      // and the remaining 118000 bytes show as 66 hundredths: 00:05.66.
      int64_t seconds = p.source->bytes / (44100 * 4);
      std::printf("Track %02d: audio %4lld MB (%02lld:%02lld.%02lld) %spreemp%s\n", p.track.number,
                  static_cast<long long>(mb), static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60),
                  static_cast<long long>(p.source->bytes % (44100 * 4) * 100 / (44100 * 4)), "no ",
                  pad_ ? " pad" : "");
    } else if (p.source->bytes < 0) {
      std::printf("Track %02d: data  unknown length\n", p.track.number);
    } else {
      std::printf("Track %02d: data  %4lld MB\n", p.track.number, static_cast<long long>(mb));
    }
  }
  // There are 75 sectors to a second and 4500 to a minute, so 10000 sectors show as 02:13.33.
  std::printf(
      "Total size:    %4lld MB (%02lld:%02lld.%02lld) = %lld sectors\n",
      static_cast<long long>(totalBlocks * kBlock >> 20),
      static_cast<long long>(totalBlocks / 4500), static_cast<long long>(totalBlocks / 75 % 60),
      static_cast<long long>(totalBlocks % 75 * 100 / 75), static_cast<long long>(totalBlocks));
  // msf() adds the 150-sector offset, so the time here is two seconds later than the plain block
  // count: sector 10000 shows as 02:15/25.
  std::printf("Lout start:    %4lld MB (%s) = %lld sectors\n",
              static_cast<long long>(at * kBlock >> 20), msf(at).c_str(),
              static_cast<long long>(at));
  std::printf("Current Secsize: 2048\n");

  // Faults and the medium's own objections, in the order a drive would meet them.
  bool unknown, mayNotFit, highSpeed, hardware, firstWritable;
  std::optional<Fault> sense, crash;
  {
    // The state is loaded afresh under the lock, because another program may have changed it since
    // readyDrive(). All faults are asked for in one pass, so a later one is asked for even when an
    // earlier one ends the command.
    StateLock lock(bus_.dir());
    DriveState fresh = bus_.load(drive_);
    unknown = fresh.fire("unknown-medium").has_value();
    highSpeed = fresh.fire("high-speed").has_value();
    firstWritable = fresh.fire("first-writable-address").has_value();
    mayNotFit = fresh.fire("may-not-fit").has_value();
    hardware = fresh.fire("hardware-error").has_value();
    // A dummy run does not ask for these two, so they remain set for the next real write.
    if (!dummy_) {
      sense = fresh.fire("sense");
      crash = fresh.fire("crash");
    }
    // Has to happen before the checks below, since they throw and the record of the fired faults
    // would be lost.
    bus_.save(drive_, fresh);
  }
  // An unknown medium only changes the printed ATIP here. Its failure comes further down, so the
  // other objections are reported first.
  printAtip(state, unknown);
  if (highSpeed) {
    std::printf("Trying to use high speed medium on low speed writer.\n");
    throw Failure("Cannot write on this medium at this speed.", 255);
  }
  printCapacity(state, totalBlocks);
  if (firstWritable) throw Failure("Cannot read first writable address", 255);
  if (kind->dvd && kind->erasable) {
    failWith(commands::write, senses::incompatibleFormat(),
             "Cannot write this medium: it is a DVD+RW.");
  }
  bool audio = false;
  for (const Planned& p : plan) audio = audio || p.track.audio;
  if (audio && kind->dvd) throw Failure("Audio tracks cannot be written to a DVD.", 255);
  if (state.isIncomplete()) {
    failWith(commands::write, senses::commandSequenceError(),
             "The disk holds an unfinished session.");
  }
  if (state.isClosed()) {
    failWith(commands::write, senses::invalidAddressForWrite(), "Cannot write to a closed disk.");
  }
  // Only a warning: the write goes ahead, and data that really exceeds the capacity fails in the
  // copy once the room is used up.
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
  // Nothing waits for the grace time here. The mark only serves the handler for a stop signal,
  // which decides by it whether the write is undone.
  auto lastChance = std::chrono::steady_clock::now();
  // Thrown before beginWrite(), so the disc keeps its state and no session is recorded.
  if (hardware) {
    std::printf("cdrecord: Drive needs to reload the media to return to proper status.\n");
    std::printf("Re-load disk and hit <CR>\n");
    std::fflush(stdout);
    throw Failure("Hardware error: the drive gave up.", 255);
  }

  Session session;
  session.start = next;
  session.end = at;
  // The session gets its own copies of the tracks. From here on lengths and starts are corrected
  // in `session.tracks`, while `plan` keeps the planned values.
  for (const Planned& p : plan) session.tracks.push_back(p.track);
  if (!dummy_) {
    // Stop signals are caught before the session is recorded, so that a stop during the copy
    // arrives as Stopped and the record can be settled.
    catchStopSignals();
    bus_.beginWrite(drive_, state, session);
  }
  // Holds the session by reference and so stores it as it is at the call. Track bytes and the
  // buffer record must therefore be set before calling it. In a dummy run it does nothing.
  auto finish = [&](Session::Status status) {
    if (!dummy_) bus_.endWrite(drive_, session, status);
  };

  try {
    const Settings settings = bus_.settings();
    const double unit = kind->dvd ? Pacer::kDvdSpeed : Pacer::kCdSpeed;
    Pacer pacer(unit, speed, settings.pace);
    // The pace divides the drive's rate: 0.5 doubles it. A pace of 0 passes rate 0, which also
    // avoids dividing by zero.
    DriveBuffer buffer(settings.pace > 0 ? unit * speed / settings.pace : 0,
                       int64_t{settings.bufferKB} * 1024, int64_t{settings.fifoKB} * 1024,
                       settings.burnfree);
    int64_t paced = 0;
    int64_t sinceStart = 0;
    std::unique_ptr<DiscImage> image;
    if (!dummy_) image = std::make_unique<DiscImage>(bus_.imagePath(drive_), true);
    bool fromPipe = false;
    for (const Planned& p : plan) fromPipe = fromPipe || p.source->path == "-";
    if (fromPipe)
      std::printf("Waiting for reader process to fill input buffer ... input buffer ready.\n");

    for (size_t i = 0; i < plan.size(); ++i) {
      Planned& p = plan[i];
      Source& s = *p.source;
      Track& track = session.tracks[i];
      std::printf("Starting new track at sector: %lld\n", static_cast<long long>(track.start));
      std::fflush(stdout);
      int out = -1;
      int64_t offset = track.start * kBlock;
      std::unique_ptr<DiscImage> trackFile;
      if (!dummy_ && s.audio) {
        trackFile = std::make_unique<DiscImage>(bus_.trackPath(drive_, track.number), true);
        // Drops what an earlier track file of the same number held, which could otherwise remain
        // behind a shorter new track.
        trackFile->truncate(0);
        std::string header = AudioFile::header(s.bytes);
        trackFile->writeAt(header.data(), header.size(), 0);
        out = trackFile->fd();
        // Samples follow the header in the track's own file, whereas a data track lies in the
        // shared image at its start block.
        offset = header.size();
      } else if (!dummy_) {
        // Clears old bytes from the planned range. Padding is never written, so it reads as zeros
        // only because of this hole.
        image->punch(offset, track.blocks * kBlock);
        out = image->fd();
      }
      // The medium ends at its capacity: bytes beyond it cannot be written.
      int64_t room = (state.capacity - track.start) * (s.audio ? kAudioSector : kBlock);
      // With 600 blocks of room, a source of 700 blocks is cut to 600 and marked as an overrun,
      // which is reported after the copy. An input of unknown length gets the room as its limit
      // and is not marked.
      int64_t want = s.bytes;
      bool overrun = false;
      if (want < 0 || want > room) {
        overrun = want > room;
        want = std::max<int64_t>(0, room);
        if (s.bytes < 0) overrun = false;
      }
      int64_t totalMB = megabytes(s.bytes < 0 ? 0 : s.bytes);
      int64_t copied = 0;
      int64_t arrived = 0;
      // No real count equals -1, so the first call prints a line even at 0 MB.
      int64_t shownMB = -1;
      auto shownAt = std::chrono::steady_clock::now();
      // The track's progress as the drive made it: what it has written, not what came into
      // its buffers. A line for each further megabyte, and while paced at least one a second
      // (a drive that writes slowly, or the buffers emptying at the end of the track).
      auto show = [&](bool final) {
        int64_t mb = megabytes(buffer.written());
        auto now = std::chrono::steady_clock::now();
        bool due = buffer.paced() && now - shownAt >= std::chrono::seconds(1);
        if (mb == shownMB && !final && !due) return;
        shownMB = mb;
        shownAt = now;
        // Not paced, the buffers are not modelled: they show as a drive that keeps up does.
        int fifo = buffer.paced() ? buffer.fifoFill() : 100;
        int buf = buffer.paced() ? buffer.driveFill() : 99;
        // The speed is the drive's: of the bytes it wrote, not of those that came in.
        int64_t onDisc = buffer.paced() ? sinceStart + buffer.written() : paced;
        if (s.bytes >= 0) {
          // The carriage return makes each line overwrite the one before it. Only the final call
          // adds a line break, so it must come before other text.
          std::printf("\rTrack %02d: %4lld of %4lld MB written (fifo %3d%%) [buf %3d%%] %5.1fx.",
                      track.number, static_cast<long long>(mb), static_cast<long long>(totalMB),
                      fifo, buf, pacer.shownSpeed(onDisc));
        } else {
          std::printf("\rTrack %02d: %4lld MB written (fifo %3d%%) [buf %3d%%] %5.1fx.",
                      track.number, static_cast<long long>(mb), fifo, buf,
                      pacer.shownSpeed(onDisc));
        }
        if (final) std::printf("\n");
        std::fflush(stdout);
      };
      // The error strikes halfway: a track of 1000000 bytes fails once 500000 are copied. At least
      // 1 keeps the halving from giving 0. For an unknown length `want` is the room left, so the
      // point is half of that.
      int64_t senseAt = sense ? std::max<int64_t>(1, (want < 0 ? kBlock : want) / 2) : -1;
      buffer.startTrack(s.bytes < 0 ? -1 : want);
      try {
        // In a dummy run `out` is still -1, and the input is nevertheless read and counted.
        TrackWriter writer(s.fd, out, offset);
        copied = writer.copy(want, [&](int64_t done) {
          paced = sinceStart + done;
          // `done` is the track's running total, but the buffer wants the increase: totals of 100
          // and then 250 arrive as 100 and 150.
          bool fed = buffer.arrive(done - arrived);
          // Updated before the throw, because the underrun handler compares it with what the drive
          // wrote.
          arrived = done;
          if (!fed) throw UnderrunStop{};
          show(false);
          if (crash) {
            long long after = 0;
            // The first argument is a number of megabytes over all tracks so far. Without one the
            // crash comes at the first progress call.
            if (!crash->args.empty()) parseNumber(crash->args[0], after);
            if (megabytes(paced) >= after) {
              // SIGKILL runs no handler or destructor, so buffered output would be lost. The state
              // also stays as beginWrite() left it, with an incomplete session.
              std::fflush(stdout);
              ::raise(SIGKILL);
            }
          }
          if (senseAt >= 0 && done >= senseAt) {
            track.bytes = done;
            Sense failure;
            const std::vector<std::string>& a = sense->args;
            // A fault without arguments gives 3/0C/00 with the text "write error". The first three
            // arguments replace the numbers in turn, and the rest are joined with blanks into the
            // text.
            long long key = 3, code = 0x0C, qual = 0;
            if (a.size() > 0) parseNumber(a[0], key);
            if (a.size() > 1) parseNumber(a[1], code);
            if (a.size() > 2) parseNumber(a[2], qual);
            failure.key = static_cast<int>(key);
            failure.code = static_cast<int>(code);
            failure.qual = static_cast<int>(qual);
            for (size_t k = 3; k < a.size(); ++k) failure.text += (k > 3 ? " " : "") + a[k];
            if (failure.text.empty()) failure.text = "write error";
            throw SenseStop{failure};
          }
        });
      } catch (const SenseStop& stop) {
        std::printf("\n");
        session.buffer = buffer.record();
        finish(Session::Status::incomplete);
        failWith(commands::write, stop.sense,
                 format("write track data: error after %lld bytes",
                        static_cast<long long>(track.bytes)));
      } catch (const UnderrunStop&) {
        // The drive stopped writing when its buffer ran empty: what came after never reached
        // the medium, and the track cannot be continued.
        std::printf("\n");
        // The copy may already have put more into the image than the modelled drive wrote. With 5
        // MB arrived and 3 MB written, the last 2 MB are turned back into a hole; an audio track
        // file is cut to its header and the written samples instead.
        int64_t written = buffer.written();
        track.bytes = written;
        if (!dummy_ && !s.audio && arrived > written)
          image->punch(offset + written, arrived - written);
        if (trackFile) trackFile->truncate(offset + written);
        session.buffer = buffer.record();
        finish(Session::Status::incomplete);
        Sense loss = senses::lossOfStreaming();
        // Traced and reported here instead of through failWith(), because times and buffer figures
        // still follow the error. The Failure at the end is empty, as the text is already out.
        traceCommand(bus_.info(drive_), commands::write, &loss, trace_);
        note(format("write track data: error after %lld bytes", static_cast<long long>(written)));
        note("The current problem looks like a buffer underrun.");
        note("Try to use 'driveropts=burnfree'.");
        note("Make sure that you are root, enable DMA and check your HW/OS set up.");
        std::printf("Writing  time:   %.3fs\n", pacer.elapsed());
        std::printf("Min drive buffer fill was %d%%\n", buffer.record().minDriveFill);
        fifoStats(buffer, sinceStart + arrived, sinceStart + written);
        throw Failure("", 255);
      }
      track.bytes = copied;
      sinceStart += copied;
      if (s.bytes < 0) {
        // Standard input without tsize: the track is as long as the input was.
        track.blocks = (copied + kBlock - 1) / kBlock + s.padBlocks;
        // The later tracks move by the difference between the real and the planned end. If 150
        // blocks of padding were planned and the input fills 3 blocks, the next track starts at
        // 153 instead of 150, a shift of 3. Each track reads its start when its turn comes, so it
        // sees the new one.
        int64_t shift = track.start + track.blocks -
                        (i + 1 < plan.size() ? plan[i + 1].track.start : session.end);
        for (size_t k = i + 1; k < plan.size(); ++k) session.tracks[k].start += shift;
        session.end += shift;
        totalMB = megabytes(copied);
      }
      if (overrun || (s.bytes >= 0 && copied < s.bytes)) show(true);
      // Checked before the short-input case: a track cut at the capacity also has fewer bytes
      // copied than announced and would otherwise be reported as a premature end of input.
      if (overrun) {
        finish(Session::Status::incomplete);
        failWith(
            commands::write, senses::addressOutOfRange(),
            format("write track data: error after %lld bytes", static_cast<long long>(copied)));
      }
      if (s.bytes >= 0 && copied < s.bytes) {
        finish(Session::Status::incomplete);
        throw Failure(
            format("Input/output error. Premature EOF on %s: only %lld of %lld bytes read.\n"
                   "cdrecord: write track data: error after %lld bytes",
                   s.path == "-" ? "stdin" : s.path.c_str(), static_cast<long long>(copied),
                   static_cast<long long>(s.bytes), static_cast<long long>(copied)),
            255);
      }
      // All input has arrived, but the buffers may still hold some of it. Progress is shown while
      // they empty, and the final line comes only after that.
      buffer.finishTrack([&] { show(false); });
      show(true);
      // Makes the image reach the end of the track, including padding and the unfilled rest of the
      // last block, which no write covered.
      if (!dummy_ && !s.audio) image->extend((track.start + track.blocks) * kBlock);
      std::printf("Track %02d: Total bytes read/written: %lld/%lld (%lld sectors).\n", track.number,
                  static_cast<long long>(copied),
                  static_cast<long long>(track.blocks * (s.audio ? kAudioSector : kBlock)),
                  static_cast<long long>(track.blocks));
    }
    std::printf("Writing  time:   %.3fs\n", pacer.elapsed());
    const BufferRecord& record = buffer.record();
    std::printf("Min drive buffer fill was %d%%\n", record.minDriveFill);
    std::printf("Fixating...\n");
    std::fflush(stdout);
    // Closing a session takes a couple of seconds on a real drive.
    double fixating = Pacer::pause(2.0, settings.pace);
    // Copied into the session before finish() stores it.
    session.buffer = record;
    // With -multi the session stays open for a further one. Otherwise the disc is closed, and the
    // check for a closed disc above refuses the next write.
    finish(multi_ ? Session::Status::open : Session::Status::closed);
    std::printf("Fixating time:   %.3fs\n", fixating);
    if (record.burnfree) {
      if (record.underruns == 0) {
        std::printf("BURN-Free was never needed.\n");
      } else {
        std::printf("BURN-Free was %d times used.\n", record.underruns);
      }
    }
    fifoStats(buffer, sinceStart, sinceStart);
  } catch (const Stopped&) {
    // Stopped within the grace time: a real drive would not have started, so the disc is left
    // as it was. Later, the session stays incomplete.
    std::chrono::duration<double> since = std::chrono::steady_clock::now() - lastChance;
    // With a grace time of 9 seconds, a stop after 4 is undone and one after 12 leaves an
    // incomplete session. The bytes and audio files go first and dropWrite() comes last, since it
    // frees the drive for other programs.
    if (since.count() < gracetime_) {
      DiscImage(bus_.imagePath(drive_), true).punch(next * kBlock, (at - next) * kBlock);
      for (const Track& t : session.tracks) {
        if (t.audio) ::unlink(bus_.trackPath(drive_, t.number).c_str());
      }
      bus_.dropWrite(drive_, session);
    } else {
      finish(Session::Status::incomplete);
    }
    // Flushed because the signal raised next, with its default action restored, ends the process
    // without writing out buffered text. The caller thus sees a death by SIGTERM; 143 is 128 + 15,
    // the shell's status for the same.
    std::fflush(stdout);
    ::signal(SIGTERM, SIG_DFL);
    ::raise(SIGTERM);
    throw Failure("Caught interrupt.", 143);
  }
  if (dummy_) std::printf("WARNING: Dummy mode, nothing was written.\n");
  // Reached only after a write without errors, and its result becomes the exit status. Every
  // failure above throws and leaves the medium in the drive.
  if (eject_) return eject();
  return 0;
}

}  // namespace vdrive
