/*
 * Copies the first session of one drive's medium to the blank CD in another drive and prints
 * progress the way cdrdao does. Arguments, drives and media are checked first; then the faults are
 * taken under a StateLock, which is released before the long copy. From beginWrite to endWrite the
 * writer's session stands as incomplete, so a process that dies leaves that record behind. Each
 * piece copied goes through the progress callback, which feeds the DriveBuffer and can end the
 * run. A simulated run keeps the pacing and the progress but opens no image and records no
 * session.
 */
#include "Cdrdao.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "DiscImage.h"
#include "DriveBuffer.h"
#include "Failure.h"
#include "Medium.h"
#include "Pacer.h"

namespace vdrive {

namespace {

// mm:ss:ff of a sector count, as cdrdao shows it (no 150-sector offset).
std::string msf(int64_t blocks) {
  // A second holds 75 sectors and a minute 4500. For 10000 blocks that gives 2 minutes, 10000 / 75
  // % 60 = 13 seconds and 25 frames left over, shown as 02:13:25.
  return format("%02lld:%02lld:%02lld", static_cast<long long>(blocks / 4500),
                static_cast<long long>(blocks / 75 % 60), static_cast<long long>(blocks % 75));
}

void printDrive(const DriveInfo& d) {
  std::printf("%s: %-8s %-16s\tRev: %s\n", d.address.c_str(), d.vendor.c_str(), d.product.c_str(),
              d.revision.c_str());
}

}  // namespace

int Cdrdao::run() {
  std::printf("Cdrdao version 1.2.4 - (C) Kilnhost virtual drive\n");
  if (args_.empty() || args_[0] != "copy") {
    throw Failure(
        args_.empty() ? "ERROR: No command given." : "ERROR: Illegal command: " + args_[0], 1);
  }
  std::string sourceName, writerName;
  bool simulate = false;
  int speed = 0;
  for (size_t i = 1; i < args_.size(); ++i) {
    const std::string& a = args_[i];
    // Moves `i` on to the argument after the option, so that the loop does not read the value as
    // an option. After the call `args_[i]` is the value, which the message about an illegal speed
    // relies on.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args_.size()) throw Failure("ERROR: Missing argument after: " + a, 1);
      return args_[++i];
    };
    if (a == "-n" || a == "--on-the-fly" || a == "--eject" || a == "--fast-toc" || a == "--force" ||
        a == "--keepimage" || a == "--overburn" || a == "--multi") {
      continue;
    } else if (a == "--simulate") {
      simulate = true;
    } else if (a == "--speed") {
      long long n;
      if (!parseNumber(value(), n) || n < 0) throw Failure("ERROR: Illegal speed: " + args_[i], 1);
      speed = static_cast<int>(n);
    } else if (a == "-v" || a == "--buffers" || a == "--driver" || a == "--source-driver" ||
               a == "--paranoia-mode" || a == "--datafile") {
      value();
    } else if (a == "--source-device") {
      sourceName = value();
    } else if (a == "--device") {
      writerName = value();
    } else {
      throw Failure("ERROR: Illegal option: " + a, 1);
    }
  }
  if (sourceName.empty() || writerName.empty()) {
    throw Failure("ERROR: copy needs --source-device and --device.", 1);
  }
  int source = bus_.table().find(sourceName);
  int writer = bus_.table().find(writerName);
  if (source < 0) throw Failure("ERROR: Cannot setup source device " + sourceName + ".", 1);
  if (writer < 0) throw Failure("ERROR: Cannot setup device " + writerName + ".", 1);
  // Compares table indexes and not the names given, so two names for one drive are caught as well.
  if (source == writer) throw Failure("ERROR: Source and destination device are the same.", 1);
  std::printf("\n");
  printDrive(bus_.info(source));
  std::printf("Using driver: Generic SCSI-3/MMC (read-only) (options 0x0000)\n\n");
  printDrive(bus_.info(writer));
  std::printf("Using driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)\n\n");
  if (!bus_.info(writer).writer) throw Failure("ERROR: " + writerName + " is not a recorder.", 1);

  DriveState from, to;
  // A returned sense means failure, so a true result leads to the throw. The call also fills
  // `from` with the state it stored, so isBlank can be asked right after it.
  if (bus_.testUnitReady(source, from, true) || from.isBlank()) {
    throw Failure("ERROR: Unit not ready, giving up.\nERROR: Cannot read source disk.", 1);
  }
  if (bus_.testUnitReady(writer, to, true)) throw Failure("ERROR: Unit not ready, giving up.", 1);
  const MediumKind* kind = findKind(to.kind);
  if (kind->dvd) throw Failure("ERROR: Medium in " + writerName + " is not a CD-R(W).", 1);
  if (!to.isBlank()) throw Failure("ERROR: Medium in recorder is not empty.", 1);

  std::printf("Reading toc data...\n\n");
  const Session& master = from.sessions.front();
  std::printf("Track   Mode    Flags  Start                Length\n");
  std::printf("------------------------------------------------------------\n");
  int64_t bytes = 0;
  for (const Track& t : master.tracks) {
    std::printf("%2d     %-8s%d      %s(%6lld)     %s(%6lld)\n", t.number,
                t.audio ? "AUDIO" : "DATA", t.audio ? 0 : 4, msf(t.start).c_str(),
                static_cast<long long>(t.start), msf(t.blocks).c_str(),
                static_cast<long long>(t.blocks));
    // Audio tracks count their bytes, data tracks whole sectors. The copy loop measures its tracks
    // the same way, so that `done` ends at this sum.
    bytes += t.audio ? t.bytes : t.blocks * kBlock;
  }
  bool audioEnd = master.tracks.back().audio;
  std::printf("Leadout %-8s%d      %s(%6lld)\n\n", audioEnd ? "AUDIO" : "DATA", audioEnd ? 0 : 4,
              msf(master.end).c_str(), static_cast<long long>(master.end));
  if (master.end > to.capacity)
    throw Failure("ERROR: Length of source exceeds the capacity of the medium.", 1);

  std::optional<Fault> sense, crash, stall;
  {
    StateLock lock(bus_.dir());
    DriveState fresh = bus_.load(writer);
    // A simulated run leaves the sense and crash faults in place for a later real write. The stall
    // belongs to the reading drive and is taken in both cases.
    if (!simulate) {
      sense = fresh.fire("sense");
      crash = fresh.fire("crash");
    }
    bus_.save(writer, fresh);
    DriveState reader = bus_.load(source);
    stall = reader.fire("stall");
    bus_.save(source, reader);
  }
  if (speed <= 0) speed = 8;
  std::printf("Starting write at speed %d...\n", speed);
  std::printf("Process can be aborted with QUIT signal (usually CTRL-\\).\n");
  if (simulate) std::printf("Simulation mode: the medium is not changed.\n");
  std::fflush(stdout);

  Session copy = master;
  copy.status = Session::Status::closed;
  if (!simulate) bus_.beginWrite(writer, to, copy);
  const Settings settings = bus_.settings();
  DriveBuffer buffer(settings.pace > 0 ? Pacer::kCdSpeed * speed / settings.pace : 0,
                     int64_t{settings.bufferKB} * 1024, int64_t{settings.fifoKB} * 1024,
                     settings.burnfree);
  // Disc at once: the whole disc is one stream for the drive.
  buffer.startTrack(bytes);
  bool stalled = false;
  int64_t totalMB = bytes >> 20;
  int64_t done = 0;
  int64_t shownMB = -1;
  // `now` counts from the start of the disc, not of the track; the buffer is given the difference
  // to the last call.
  auto progress = [&](int64_t now) {
    bool fed = buffer.arrive(now - done);
    done = now;
    if (!fed) {
      // The drive ran dry without protection: what it wrote is all the disc holds.
      if (!simulate) {
        int64_t left = buffer.written();
        // Shares out the bytes that reached the disc over the tracks in order. With tracks of 100
        // and 200 bytes and 150 written, the first gets 100 and the second 50.
        for (Track& t : copy.tracks) {
          int64_t length = t.audio ? t.bytes : t.blocks * kBlock;
          t.bytes = std::min(length, left);
          left -= t.bytes;
        }
        copy.buffer = buffer.record();
        bus_.endWrite(writer, copy, Session::Status::incomplete);
      }
      throw Failure(
          "ERROR: Write data failed.\nERROR: write error - loss of streaming (sense key 3, code "
          "0x0C, qualifier 0x09)\nERROR: Writing failed - buffer under run?",
          1);
    }
    if ((done >> 20) == shownMB) return;
    shownMB = done >> 20;
    std::printf("Wrote %lld of %lld MB (Buffer %d%%).\n", static_cast<long long>(done >> 20),
                static_cast<long long>(totalMB), buffer.fifoFill());
    std::fflush(stdout);
    if (crash) {
      // The argument is a number of megabytes, 0 when absent. SIGKILL cannot be caught, so
      // endWrite does not run and the session stays as beginWrite recorded it.
      long long after = 0;
      if (!crash->args.empty()) parseNumber(crash->args[0], after);
      if ((done >> 20) >= after) ::raise(SIGKILL);
    }
  };
  for (const Track& t : master.tracks) {
    std::printf("Writing track %02d (mode %s)...\n", t.number,
                t.audio ? "AUDIO/AUDIO" : "MODE1/MODE1");
    if (sense) {
      // The first three arguments of the fault are key, code and qualifier; the rest are the words
      // of the message. `sense` is set only in a real write, so this endWrite has its beginWrite.
      const std::vector<std::string>& a = sense->args;
      std::string text;
      for (size_t k = 3; k < a.size(); ++k) text += (k > 3 ? " " : "") + a[k];
      bus_.endWrite(writer, copy, Session::Status::incomplete);
      throw Failure(
          format("ERROR: Write data failed.\nERROR: %s (sense key %s, code %s, qualifier %s)",
                 text.empty() ? "write error" : text.c_str(), a.size() > 0 ? a[0].c_str() : "3",
                 a.size() > 1 ? a[1].c_str() : "0x0C", a.size() > 2 ? a[2].c_str() : "0"),
          1);
    }
    // Copy the track's bytes in pieces, so that progress shows while they move. An audio
    // track is a WAV file of its own, its header included.
    int64_t length = t.audio ? t.bytes : t.blocks * kBlock;
    // The 44 bytes of WAV header are copied too but are no part of the track's length. An audio
    // file is copied from its own start, a data track from its sector's offset in the image.
    int64_t fileBytes = t.audio ? length + 44 : length;
    int64_t base = t.audio ? 0 : t.start * kBlock;
    int64_t before = done;
    std::unique_ptr<DiscImage> in, out;
    if (!simulate) {
      in = std::make_unique<DiscImage>(
          t.audio ? bus_.trackPath(source, t.number) : bus_.imagePath(source), true);
      out = std::make_unique<DiscImage>(
          t.audio ? bus_.trackPath(writer, t.number) : bus_.imagePath(writer), true);
      if (t.audio) out->truncate(0);
    }
    const int64_t piece = 1 << 20;
    for (int64_t at = 0; at < fileBytes; at += piece) {
      int64_t n = std::min(piece, fileBytes - at);
      // Pauses once, at the first piece that starts at or after half of the disc: with 100 MB to
      // copy, at 50 MB.
      if (stall && !stalled && before + at >= bytes / 2) {
        // The reader retries a bad sector: nothing comes for a while.
        stalled = true;
        Pacer::pause(std::strtod(stall->args.empty() ? "1" : stall->args[0].c_str(), nullptr),
                     settings.pace);
      }
      if (!simulate) out->copyFrom(*in, base + at, base + at, n);
      // Capped at the track's length so that the header bytes do not count as progress.
      progress(before + std::min(at + n, length));
    }
  }
  buffer.finishTrack();
  copy.buffer = buffer.record();
  std::printf("Wrote %lld blocks. Buffer fill min %d%%/max %d%%.\n",
              static_cast<long long>(master.end), copy.buffer->minFifoFill,
              copy.buffer->maxFifoFill);
  std::printf("Flushing cache...\n");
  if (!simulate) bus_.endWrite(writer, copy, Session::Status::closed);
  std::printf("Writing finished successfully.\n");
  std::printf("On-the-fly copy finished successfully.\n");
  return 0;
}

}  // namespace vdrive
