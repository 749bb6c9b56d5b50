/*
 * Parses a growisofs command line, checks the drive and its medium, and records one session into
 * the drive's disc image. run() settles device, merge and speed first, since writeTree() (piped
 * from a mkisofs child) and writeImage() (read from a file, or zeros) both depend on them. Either
 * path prints its plan, stops there on a dry run, takes the injected faults, registers the session
 * with beginWrite(), copies the data, and finishes with endWrite() or dropWrite(). Underruns and
 * faults strike inside the copying loop; underruns and sense errors mark the session incomplete
 * and leave by exception, while a crash kills the process.
 */
#include "Growisofs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "DiscImage.h"
#include "Exec.h"
#include "Failure.h"
#include "Medium.h"
#include "Pacer.h"
#include "TrackWriter.h"

namespace vdrive {

namespace {

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

}  // namespace

int Growisofs::run() {
  for (size_t i = 0; i < args_.size(); ++i) {
    const std::string& a = args_[i];
    if (a == "--version" || a == "-version") {
      std::printf("* growisofs by the Kilnhost virtual drive, version 7.1,\n");
      std::printf("  front-ending to genisoimage: genisoimage 1.1.11 (Linux)\n");
      return 0;
    }
    // Only the first -Z or -M names the device. Once device_ is set, a later one falls through to
    // mkisofsArgs_, as does the -M in `-Z /dev/sr0 -M x`.
    if ((a == "-Z" || a == "-M") && device_.empty()) {
      if (i + 1 >= args_.size()) throw Failure(":-( " + a + " needs a device", 1);
      merge_ = a == "-M";
      device_ = args_[++i];
    } else if ((startsWith(a, "-Z") || startsWith(a, "-M")) && a.size() > 2 && device_.empty()) {
      merge_ = a[1] == 'M';
      device_ = a.substr(2);
    } else if (a == "-dry-run") {
      dryRun_ = true;
    } else if (startsWith(a, "-use-the-force-luke") || a == "-dvd-compat" || a == "-overburn") {
      // accepted: no effect on a virtual drive
    } else if (startsWith(a, "-speed=")) {
      long long n;
      if (!parseNumber(a.substr(7), n) || n <= 0) throw Failure(":-( bad speed " + a, 1);
      speed_ = static_cast<int>(n);
    } else {
      mkisofsArgs_.push_back(a);  // -dvd-video and everything else is mkisofs's
    }
  }
  if (device_.empty()) {
    throw Failure(
        ":-( no device given\n- usage: growisofs [-dry-run] [-use-the-force-luke] -[ZM] /dev/dvd "
        "<mkisofs options>",
        1);
  }
  // Splits at the first '=', so an image path may hold more of them: `/dev/sr0=a=b.iso` gives
  // device /dev/sr0 and image a=b.iso.
  size_t eq = device_.find('=');
  if (eq != std::string::npos) {
    image_ = device_.substr(eq + 1);
    device_ = device_.substr(0, eq);
  }
  int drive = bus_.table().find(device_);
  if (drive < 0 || !DriveTable::looksLikeDevice(device_)) {
    throw Failure(
        format(":-( unable to open64(\"%s\",O_RDONLY): No such file or directory", device_.c_str()),
        130);
  }
  {
    StateLock lock(bus_.dir());
    DriveState state = bus_.load(drive);
    bool unable = state.fire("unable-to-open").has_value();
    // Saved before the throw, so that a fault that fired stays used up for the next run. The
    // braces release the lock before the checks below.
    bus_.save(drive, state);
    if (unable) {
      throw Failure(format(":-( unable to open64(\"%s\",O_RDONLY): No such file or directory",
                           device_.c_str()),
                    130);
    }
  }
  DriveState state;
  std::optional<Sense> notReady = bus_.testUnitReady(drive, state, true);
  if (notReady && notReady->qual == 0x08)
    throw Failure(":-( " + device_ + ": the drive is busy writing", 1);
  if (notReady) throw Failure(":-( no media mounted, exiting...", 1);
  if (!bus_.info(drive).writer)
    throw Failure(":-( " + device_ + ": unable to proceed with recording: not a recorder", 1);
  const MediumKind* kind = findKind(state.kind);
  if (!kind->dvd) {
    throw Failure(format(":-( %s: media is not recognized as recordable DVD: 9", device_.c_str()),
                  1);
  }
  // An incomplete session can't be appended to, but -Z on a DVD+RW passes because it starts over
  // at block 0.
  if (state.isIncomplete() && (merge_ || !kind->erasable)) {
    throw Failure(":-[ SENSE KEY=5/2C/00: command sequence error ]", 1);
  }
  return image_.empty() ? writeTree(drive, state) : writeImage(drive, state);
}

// Loads, fires and saves under one lock, so another program that takes the same lock can't use the
// same fault. Both callers get here after their dry-run return, so a dry run uses none up.
void Growisofs::takeFaults(int drive) {
  StateLock lock(bus_.dir());
  DriveState state = bus_.load(drive);
  sense_ = state.fire("sense");
  crash_ = state.fire("crash");
  bus_.save(drive, state);
}

// Needs sense_ to be set. The fault's first three arguments replace the default 3/0C/00, and the
// rest are joined into the text. Numbers are read as decimal unless written with 0x, yet printed
// in hexadecimal: `5 0x21 0` prints 5/21/00, while a plain 21 would print as 15.
void Growisofs::senseFailure(int64_t lba) const {
  const std::vector<std::string>& a = sense_->args;
  long long key = 3, code = 0x0C, qual = 0;
  if (a.size() > 0) parseNumber(a[0], key);
  if (a.size() > 1) parseNumber(a[1], code);
  if (a.size() > 2) parseNumber(a[2], qual);
  std::string text;
  for (size_t k = 3; k < a.size(); ++k) text += (k > 3 ? " " : "") + a[k];
  throw Failure(format(":-[ SENSE KEY=%llX/%02llX/%02llX: %s, LBA=%llxh ]", key, code, qual,
                       text.empty() ? "write error" : text.c_str(), static_cast<long long>(lba)),
                1);
}

// Counts whole MiB: with the argument 5 the process dies at the first report of 5242880 bytes or
// more; without an argument, at the first report. SIGKILL runs no destructors or handlers, so the
// session stays as beginWrite() recorded it, and printed progress has to be flushed beforehand.
void Growisofs::maybeCrash(int64_t bytes) const {
  if (!crash_) return;
  long long after = 0;
  if (!crash_->args.empty()) parseNumber(crash_->args[0], after);
  if ((bytes >> 20) >= after) {
    std::fflush(stdout);
    ::raise(SIGKILL);
  }
}

// A pace of 0 gives rate 0, which stands for no pacing. Otherwise the pace divides the speed: the
// default speed 4 at pace 2 gives a rate of 2 * kDvdSpeed.
DriveBuffer Growisofs::driveBuffer() const {
  Settings settings = bus_.settings();
  return DriveBuffer(settings.pace > 0 ? Pacer::kDvdSpeed * speed_ / settings.pace : 0,
                     int64_t{settings.bufferKB} * 1024, int64_t{settings.fifoKB} * 1024,
                     settings.burnfree);
}

void Growisofs::underrunFailure(int drive, DiscImage& image, Session& session, Track& track,
                                const DriveBuffer& buffer, int64_t arrived) const {
  // What came after the drive stopped never reached the disc.
  int64_t written = buffer.written();
  image.punch(track.start * kBlock + written, arrived - written);
  track.bytes = written;
  session.tracks = {track};
  session.buffer = buffer.record();
  bus_.endWrite(drive, session, Session::Status::incomplete);
  // Integer division names the block the drive had reached: 70000 bytes written from block 1000
  // give 1000 + 34, printed as 40A.
  int64_t lba = track.start + written / kBlock;
  throw Failure(format(":-[ WRITE@LBA=%llxh failed with SK=3h/WRITE ERROR - LOSS OF STREAMING]: "
                       "Input/output error\n:-( write failed: Input/output error",
                       static_cast<long long>(lba)),
                1);
}

// Gets its data from a mkisofs child through a pipe, so the length is known only when the child
// ends. The session is therefore recorded without a length first and completed afterwards.
int Growisofs::writeTree(int drive, const DriveState& state) {
  const MediumKind* kind = findKind(state.kind);
  int64_t next = 0;
  std::vector<std::string> args;
  std::vector<std::string> shown;
  if (merge_) {
    if (state.isBlank()) {
      throw Failure(":-( " + device_ + ": no previous session found on blank media, use -Z", 1);
    }
    if (state.isClosed()) throw Failure(":-( " + device_ + ": media is not appendable", 1);
    // A DVD+RW keeps the latest volume descriptors at the start; a DVD+R has real sessions.
    int64_t last = kind->erasable ? 0 : state.sessions.back().start;
    next = state.nextWritable();
    std::string c = format("%lld,%lld", static_cast<long long>(last), static_cast<long long>(next));
    // mkisofs reads the previous session from the disc image, while the printed command names the
    // device the user gave.
    args = {"-C", c, "-M", bus_.imagePath(drive)};
    shown = {"-C", c, "-M", device_};
  } else if (!kind->erasable && !state.isBlank()) {
    throw Failure(":-( " + device_ + ": -Z is not applicable to written DVD+R media", 1);
  }
  args.insert(args.end(), mkisofsArgs_.begin(), mkisofsArgs_.end());
  shown.insert(shown.end(), mkisofsArgs_.begin(), mkisofsArgs_.end());
  // seek counts in 32 KB units of 16 blocks: block 1600 prints as seek=100.
  std::printf("Executing 'mkisofs %s | builtin_dd of=%s obs=32k seek=%lld'\n",
              joined(shown).c_str(), device_.c_str(), static_cast<long long>(next / 16));
  std::fflush(stdout);
  if (dryRun_) return 0;
  takeFaults(drive);

  // O_CLOEXEC closes both ends in mkisofs except for the dup2 copy on its stdout. With the
  // parent's write end closed as well, the reader sees the end of the data once mkisofs exits.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Failure(":-( cannot make a pipe", 1);
  std::string mkisofs = realMkisofs();
  pid_t child = ::fork();
  if (child < 0) throw Failure(":-( cannot start mkisofs", 1);
  if (child == 0) {
    ::dup2(fds[1], 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(mkisofs.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(mkisofs.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the parent; the 127 shows up in the parent's "mkisofs ended with status" message.
    std::fprintf(stderr, ":-( unable to execute %s: %s\n", mkisofs.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  ::close(fds[1]);

  Session session;
  session.start = next;
  session.end = next;
  Track track;
  track.number = merge_ ? state.nextTrackNumber() : 1;
  track.start = next;
  session.tracks = {track};  // a writer that dies leaves a data track of what it wrote
  bus_.beginWrite(drive, state, session, !merge_);
  DiscImage image(bus_.imagePath(drive), true);
  // Everything from the session's start to the end of the medium is cleared, so no remains of an
  // earlier, longer recording follow the new data.
  int64_t room = (state.capacity - next) * kBlock;
  image.punch(next * kBlock, room);
  Pacer pacer(Pacer::kDvdSpeed, speed_, bus_.settings().pace);
  DriveBuffer buffer = driveBuffer();
  // -1 because the length is not known yet; writeImage() passes the total.
  buffer.startTrack(-1);
  int64_t copied = 0;
  int64_t arrived = 0;
  try {
    TrackWriter writer(fds[0], image.fd(), next * kBlock);
    // One byte more than fits is asked for, so that copied == room means an exact fit and copied >
    // room an overflow. `done` is the running total, while arrive() takes the increment since the
    // last report.
    copied = writer.copy(room + 1, [&](int64_t done) {
      bool fed = buffer.arrive(done - arrived);
      arrived = done;
      if (!fed) {
        ::kill(child, SIGTERM);
        underrunFailure(drive, image, session, track, buffer, done);
      }
      maybeCrash(done);
      // Fires from 32768 bytes (16 blocks) on, so a shorter stream ends without it.
      if (sense_ && done >= kBlock * 16) {
        ::kill(child, SIGTERM);
        track.bytes = done;
        session.tracks = {track};
        session.buffer = buffer.record();
        bus_.endWrite(drive, session, Session::Status::incomplete);
        senseFailure(next + done / kBlock);
      }
    });
    buffer.finishTrack();
  } catch (...) {
    ::close(fds[0]);
    // The pipe is already closed here, so a mkisofs still writing gets SIGPIPE instead of
    // blocking, and the wait can end.
    int ignored;
    ::waitpid(child, &ignored, 0);
    throw;
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the exit status: closing the pipe early can end mkisofs by SIGPIPE, which would
  // otherwise be reported as a failure of mkisofs.
  if (copied > room) {
    bus_.endWrite(drive, session, Session::Status::incomplete);
    throw Failure(format(":-[ SENSE KEY=5/21/00: logical block address out of range, LBA=%llxh ]",
                         static_cast<long long>(state.capacity)),
                  1);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || copied == 0) {
    // Nothing usable was written.
    bus_.dropWrite(drive, session);
    // -Z has already cleared the old content from block 0 on, so the earlier sessions can't come
    // back and the disc is left blank; with -M they stay. The state is loaded again because the
    // one passed in dates from before the write.
    if (!merge_) {
      StateLock lock(bus_.dir());
      DriveState fresh = bus_.load(drive);
      fresh.sessions.clear();
      bus_.wipe(drive);
      bus_.save(drive, fresh);
    }
    throw Failure(format(":-( write failed: mkisofs ended with status %d",
                         WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)),
                  1);
  }
  track.bytes = copied;
  // Rounds up to whole blocks: 5000 bytes take 3, and for a session at block 0 the extend() below
  // brings the image to 6144 bytes.
  track.blocks = (copied + kBlock - 1) / kBlock;
  session.end = next + track.blocks;
  session.tracks = {track};
  session.buffer = buffer.record();
  image.extend(session.end * kBlock);
  // The next -M on a DVD+RW passes 0 as the previous session's start, so the new session's
  // descriptors have to be found there.
  if (kind->erasable) image.promoteSession(next, session.end);
  std::printf("builtin_dd: %lld*2KB out @ average %.1fx1352KBps\n",
              static_cast<long long>(track.blocks), pacer.shownSpeed(copied));
  std::printf("%s: flushing cache\n", device_.c_str());
  std::printf("%s: updating RMA\n", device_.c_str());
  std::printf("%s: reloading tray\n", device_.c_str());
  // Recorded as open only after the image is complete.
  bus_.endWrite(drive, session, Session::Status::open);
  return 0;
}

// Writes a source whose size is known up front, so the space is checked and the session's end set
// before the first byte. DEVICE=/dev/zero takes the same path but ends with a disc that has no
// sessions.
int Growisofs::writeImage(int drive, const DriveState& state) {
  const MediumKind* kind = findKind(state.kind);
  bool zeros = image_ == "/dev/zero";
  int64_t next = merge_ ? state.nextWritable() : 0;
  if (!merge_ && !kind->erasable && !state.isBlank()) {
    throw Failure(":-( " + device_ + ": -Z is not applicable to written DVD+R media", 1);
  }
  if (zeros && !kind->erasable)
    throw Failure(":-( " + device_ + ": DVD+R media cannot be blanked", 1);
  int in = -1;
  int64_t total = 0;
  if (zeros) {
    total = state.capacity * kBlock;
  } else {
    in = ::open(image_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      throw Failure(
          format(":-( unable to open64(\"%s\",O_RDONLY): %s", image_.c_str(), std::strerror(errno)),
          1);
    }
    struct stat st;
    ::fstat(in, &st);
    total = st.st_size;
  }
  int64_t blocks = (total + kBlock - 1) / kBlock;
  // Nothing on the disc has changed yet when this fails. On 2295104 blocks, a 200-block image at
  // block 2295000 is refused with 104 free.
  if (next + blocks > state.capacity) {
    if (in >= 0) ::close(in);
    throw Failure(
        format(":-( %s: %lld blocks are free, %lld to be written!", device_.c_str(),
               static_cast<long long>(state.capacity - next), static_cast<long long>(blocks)),
        1);
  }
  std::printf("Executing 'builtin_dd if=%s of=%s obs=32k seek=%lld'\n", image_.c_str(),
              device_.c_str(), static_cast<long long>(next / 16));
  std::fflush(stdout);
  if (dryRun_) {
    if (in >= 0) ::close(in);
    return 0;
  }
  takeFaults(drive);
  Session session;
  session.start = next;
  session.end = next + blocks;
  Track track;
  track.number = merge_ ? state.nextTrackNumber() : 1;
  track.start = next;
  track.blocks = blocks;
  session.tracks = {track};  // a writer that dies leaves a data track of what it wrote
  bus_.beginWrite(drive, state, session, !merge_);
  DiscImage image(bus_.imagePath(drive), true);
  Pacer pacer(Pacer::kDvdSpeed, speed_, bus_.settings().pace);
  DriveBuffer buffer = driveBuffer();
  buffer.startTrack(total);
  // -1 makes the first report print even at 0%; after that a line appears only when the whole
  // percentage changes.
  int64_t shownStep = -1;
  auto show = [&](int64_t done) {
    int64_t step = total > 0 ? done * 100 / total : 100;
    if (step == shownStep) return;
    shownStep = step;
    // Zeros need no buffer: they are there whenever the drive wants them.
    double seconds = pacer.elapsed();
    double rate = seconds > 0 ? done / seconds : 0;
    // Time left at the average rate so far: 1000 of 4000 bytes in 10 s give 100 bytes/s and 30 s.
    int64_t left = rate > 0 ? static_cast<int64_t>((total - done) / rate) : 0;
    std::printf("%13lld/%lld (%5.1f%%) @%.1fx, remaining %lld:%02lld RBU %5.1f%% UBU %5.1f%%\n",
                static_cast<long long>(done), static_cast<long long>(total),
                total > 0 ? done * 100.0 / total : 100.0,
                pacer.shownSpeed(zeros || !buffer.paced() ? done : buffer.written()),
                static_cast<long long>(left / 60), static_cast<long long>(left % 60),
                zeros ? 100.0 : buffer.fifoFill(), zeros ? 100.0 : buffer.driveFill());
    std::fflush(stdout);
  };
  int64_t copied = 0;
  if (zeros) {
    // Zeros over the whole disc: the image becomes one hole, at the pace of a full write.
    image.truncate(0);
    // One step per percent or so; the + 1 keeps the step above zero. 2295104 blocks are 4700372992
    // bytes, so 100 steps of 47003730 cover them, the last one cut short by 8 bytes.
    const int64_t piece = total / 100 + 1;
    for (int64_t done = 0; done < total;) {
      done = std::min(total, done + piece);
      pacer.wait(done);
      show(done);
      // When blanking, the fault strikes after the first piece.
      if (sense_) {
        bus_.endWrite(drive, session, Session::Status::incomplete);
        senseFailure(done / kBlock);
      }
    }
    copied = total;
  } else {
    image.punch(next * kBlock, blocks * kBlock);
    int64_t arrived = 0;
    try {
      TrackWriter writer(in, image.fd(), next * kBlock);
      copied = writer.copy(total, [&](int64_t done) {
        bool fed = buffer.arrive(done - arrived);
        arrived = done;
        if (!fed) underrunFailure(drive, image, session, track, buffer, done);
        show(done);
        maybeCrash(done);
        // The total is known here, so the fault strikes at the first report from the halfway point
        // on; the track keeps the bytes that came in.
        if (sense_ && done >= total / 2) {
          track.bytes = done;
          session.tracks = {track};
          session.buffer = buffer.record();
          bus_.endWrite(drive, session, Session::Status::incomplete);
          senseFailure(next + done / kBlock);
        }
      });
      buffer.finishTrack();
    } catch (...) {
      ::close(in);
      throw;
    }
    ::close(in);
    image.extend(session.end * kBlock);
  }
  std::printf("builtin_dd: %lld*2KB out @ average %.1fx1352KBps\n", static_cast<long long>(blocks),
              pacer.shownSpeed(copied));
  std::printf("%s: flushing cache\n", device_.c_str());
  std::printf("%s: reloading tray\n", device_.c_str());
  // Blanking leaves no session: the pending one is dropped, and the older ones are cleared from a
  // freshly loaded state under the lock.
  if (zeros) {
    bus_.dropWrite(drive, session);
    StateLock lock(bus_.dir());
    DriveState fresh = bus_.load(drive);
    fresh.sessions.clear();
    bus_.wipe(drive);
    bus_.save(drive, fresh);
    return 0;
  }
  // bytes keeps the exact length, while blocks was rounded up when the session began.
  track.bytes = copied;
  session.tracks = {track};
  session.buffer = buffer.record();
  // -Z writes at block 0 already, so only an appended session needs promoting.
  if (kind->erasable && merge_) image.promoteSession(next, session.end);
  bus_.endWrite(drive, session, Session::Status::open);
  return 0;
}

}  // namespace vdrive
