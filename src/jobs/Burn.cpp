#include "jobs/Burn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Hints.h"
#include "core/Log.h"
#include "core/Process.h"
#include "jobs/BurnClient.h"
#include "jobs/DriveStatus.h"
#include "jobs/MediumQueries.h"
#include "jobs/SessionOptions.h"
#include "media/Cdrecord.h"
#include "media/MediumInfo.h"
#include "media/ToolProgram.h"
#include "storage/Session.h"

namespace {

// Blocks a further session needs for its lead-in and lead-out: a first session more.
constexpr int kFirstSessionOverhead = 11250;
constexpr int kFurtherSessionOverhead = 6750;

/// The image step's reports, sent to the connection and its writer's status record.
class JobImageProgress : public ImageProgress {
 public:
  JobImageProgress(JobClient& client, DriveStatus& status) : client_(client), status_(status) {}
  void mkisofsLine(const char* line) override { client_.toolLine("MKISOFS", line); }
  void hint(const String& text) override { client_.hint(text); }
  void writerState(DriveState state) override { status_.setState(state); }
  void writerPercent(int percent) override { status_.setPercent(percent); }

 private:
  JobClient& client_;
  DriveStatus& status_;
};

/// Whether a line of mkisofs is one of its progress lines (a number first).
bool isProgress(const char* line) {
  while (*line == ' ') ++line;
  return *line >= '0' && *line <= '9';
}

/// Round-robin real-time scheduling for `pid`: directly, or through the configured helper
/// program when the system refuses us (a daemon without that right).
void giveRealTimePriority(Log& log, const Config& config, int pid, int priority) {
  sched_param param{};
  param.sched_priority = priority;
  if (::sched_setscheduler(pid, SCHED_RR, &param) == 0) return;
  try {
    Process helper(log, config.setSchedulerPath().c_str());
    helper.addArg("%d", pid);
    helper.addArg("%s", "RR");
    helper.addArg("%d", priority);
    if (helper.run() == 0) return;
  } catch (const Exception& e) {
    log.log(4, emptyString + "setScheduler: " + e.message);
  }
  log.log(4, emptyString + "Cannot set scheduler to RR " + priority);
}

/// How long a read waits for the end of a line that one program left unfinished before the
/// loop goes back to watching both programs.
constexpr int kUnfinishedLineSeconds = 1;

/// The next line of `process` for the loop that watches cdrecord and mkisofs together, or
/// nullptr at the end of its output. A program may leave a line unfinished while it waits
/// (cdrecord's "Waiting for reader process to fill input buffer ... " waits for mkisofs):
/// blocking for its end would leave the other program's messages unread, and when their pipe
/// is full neither goes on. Then `waiting` is set instead and the loop waits for both again.
const char* nextLine(Process& process, bool& waiting) {
  waiting = false;
  try {
    return process.readLine(kUnfinishedLineSeconds);
  } catch (const Exception& e) {
    if (!e.is(ErrorKind::Timeout)) throw;
    waiting = true;
    return nullptr;
  }
}

/// Waits until `a` or `b` (-1: not watched) can be read; true for each that can.
void waitReadable(int a, int b, bool& aReady, bool& bReady) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  aReady = fds[0].revents != 0;
  bReady = b >= 0 && fds[1].revents != 0;
}

}  // namespace

// The argument lists.

std::vector<String> Burn::cdrecordArguments(const CdrecordArgs& a) {
  std::vector<String> args = toolWords(a.cdrecordArgs);
  auto add = [&args](const String& word) { args.push_back(word); };
  if (a.overburn) {
    for (const String& w : toolWords(a.overburnArgs)) add(w);
  }
  if (a.burnProof) add("driveropts=burnproof");
  if (a.dummy) add("-dummy");
  if (a.gracetime) add(emptyString + "gracetime=" + *a.gracetime);
  if (!a.closeCD) add("-multi");
  add(emptyString + "speed=" + a.speed);
  add("-v");
  switch (a.tracks) {
    case Tracks::kImageOnTheFly:
      add(emptyString + "tsize=" + a.imageSectors + "s");
      add("-waiti");
      if (a.imageSectors < kMinimumSectors) {
        add(emptyString + "padsize=" + (kMinimumSectors - a.imageSectors) + "s");
      }
      add("-data");
      add("-");
      break;
    case Tracks::kImageFile:
      add("-data");
      add(a.imageFile);
      break;
    case Tracks::kAudio:
      add("-pad");
      if (a.dao) add("-dao");
      for (const String& path : a.trackPaths) add(path);
      break;
    case Tracks::kDataTracks:
      add("-data");
      for (const String& path : a.trackPaths) add(path);
      break;
  }
  return args;
}

String Burn::capacityHint(const MediumInfo& m) {
  int k = m.secSize / 512;
  int overhead = m.blocksCurrent == m.blocksTotal ? kFirstSessionOverhead : kFurtherSessionOverhead;
  int free = m.blocksRemaining - overhead;
  if (free < 0) free = 0;
  return hints::capacity(k * m.blocksTotal / 2, k * m.blocksCurrent / 2, k * free / 2);
}

int Burn::percentOf(int written, int total) { return total == 0 ? 100 : written * 100 / total; }

String Burn::imageFileOf(const Config& config, int writer) {
  DeviceTables devices = config.devices();
  if (writer >= 0 && static_cast<size_t>(writer) < devices.imageFiles.size()) {
    return devices.imageFiles[static_cast<size_t>(writer)];
  }
  return String(formatLimitedF(4096, "%s/cdimage%d.iso", config.spoolDir().c_str(), writer));
}

MkisofsJob Burn::mkisofsJob(BurnClient& client, time_t commandStart) {
  MkisofsJob job;
  Session* session = client.openSession();
  if (session == nullptr) throw Exception("no open session");
  std::optional<File> first = session->firstTrack();
  if (!first) throw Exception("empty session");
  job.trackDir = first->getPath();
  job.allowedRoots = {session->dir().getPath(), client.config().exportDir(),
                      client.config().defaultExportDir()};
  job.options = client.sessionOptions();
  job.mkisofsPath = client.config().mkisofsPath();
  job.mkisofsArgs = client.config().mkisofsArgs();
  // growisofs takes mkisofs's output itself: a DVD's image never goes to the image file.
  job.imageOnTheFly =
      client.config().imageOnTheFly() || job.options.medium == SessionOptions::kDVDplusRW;
  job.utf8Names = client.config().useUTF8();
  job.organization = client.config().organization();
  job.defaultFilesDir = client.config().defaultFilesDir();
  std::vector<String> writers = client.config().writers();
  int writer = client.writer();
  if (writer >= 0 && static_cast<size_t>(writer) < writers.size()) {
    job.writerAddress = writers[static_cast<size_t>(writer)];
  }
  job.imageFile = imageFileOf(client.config(), writer);
  job.userName = client.user();
  job.commandStart = commandStart;
  const MediumInfo& medium = client.medium();
  job.lastSessionStart = medium.lastSessionStart;
  job.nextWritableAddress = medium.nextWritableAddress;
  job.childLog = client.nextChildLog();
  job.readMsinfo = [&client](MkisofsJob& j) {
    MediumQueries::readMsinfo(client);
    j.lastSessionStart = client.medium().lastSessionStart;
    j.nextWritableAddress = client.medium().nextWritableAddress;
  };
  return job;
}

// burnSession.

Burn::Burn(BurnClient& client)
    : client_(client), drives_(client), commandStart_(std::time(nullptr)) {}

void Burn::burnSession() {
  drives_.waitForWriter();
  writer_ = client_.writer();
  client_.markWriteStart();
  // Whatever happens from here on, the image file is emptied before the writer goes free
  // (after a failure the reservation releases it when this object goes).
  struct ImageFileCleaner {
    Burn& burn;
    ~ImageFileCleaner() { burn.clearImageFile(); }
  } cleaner{*this};

  Session* session = client_.openSession();
  if (session == nullptr) throw Exception("no open session");
  firstTrack_ = session->firstTrack();
  if (!firstTrack_) throw Exception("empty session");
  dataSession_ = firstTrack_->isDirectory();
  for (std::optional<File> track = firstTrack_; track; track = session->nextTrack()) {
    trackPaths_.push_back(track->getPath());
  }
  const char* kind = dataSession_ ? "S" : "I";
  // mkisofs would fail on a missing boot image only while cdrecord writes the disc.
  const SessionOptions& options = client_.sessionOptions();
  if (dataSession_ && options.bootImage) {
    IsoImage::checkBootImage(firstTrack_->getPath(), *options.bootImage,
                             client_.config().defaultFilesDir());
  }

  const int copies = client_.sessionOptions().copies;
  for (int copy = 1; copy <= copies; ++copy) {
    drives_.reserveWriter();
    try {
      writeCopy(copy);
    } catch (const Exception& e) {
      try {
        MediumQueries::readTOC(client_);
      } catch (const Exception& ignored) {
        client_.log().log(3, emptyString + "Server::burnSession: readTOC: " + ignored.message);
      }
      client_.logSession(kind, e.message);
      throw;
    }
    client_.logSession(kind, "OK");
    if (client_.config().ejectOnDone()) drives_.ejectWriter();
    if (copies > 1) {
      client_.log().log(3, emptyString + "cdrecord success (copy " + copy + ")");
    } else {
      client_.log().log(3, "cdrecord success");
    }
  }
  // Before the writer is free: the next connection may write its own image into that file.
  clearImageFile();
  drives_.release(true);
}

void Burn::writeCopy(int copy) {
  SessionOptions& options = client_.sessionOptions();
  MediumInfo& medium = client_.medium();
  if (options.warnIfNotEmpty) {
    MediumQueries::readTOC(client_);
    // The disc put in for a further copy is named as such: the copies before it are done.
    if (!medium.isBlank && copy > 1) throw Exception("disc for copy %d is not blank", copy);
    if (!medium.isBlank) throw Exception("medium is not empty");
  }
  if (options.medium == SessionOptions::kDVDplusRW) {
    client_.writeDVD();
  } else {
    if (!dataSession_) {
      // An audio CD needs a CD: a disc without ATIP is a DVD, which cdrecord would only
      // refuse once it writes.
      MediumQueries::readATIP(client_);
      if (medium.erasable < 0) throw Exception("disc is not a CD");
    }
    bool imageReady = false;
    if (options.blankTOC) {
      // What mkisofs refuses is found while the disc still holds what it held: the image
      // step goes first, as for the blank disc it is to be. On the fly its size holds for
      // the write too (without "-M" the session is the same wherever it starts); an image
      // file is made after the blank, for the disc as it is then.
      if (dataSession_) {
        client_.hint(hints::kMakingImage);
        makeImage(true);
        client_.hint(hints::kImageReady);
        imageReady = client_.config().imageOnTheFly();
      }
      client_.hint(hints::kBlankingTOC);
      try {
        client_.blankDisc("fast");
      } catch (const Exception& e) {
        // A CD-R cannot be blanked; only a disc that said it is erasable fails the burn.
        if (medium.erasable == 1) throw;
        client_.log().log(3, emptyString + "Server::burnSession: blanking dropped: " + e.message);
      }
    }
    if (dataSession_ && !imageReady) {
      client_.hint(hints::kMakingImage);
      makeImage(false);
      client_.hint(hints::kImageReady);
    }
    client_.hint(hints::kCdrecordStarted);
    run_cdrecord();
  }
  if (options.verify) client_.verify();
}

ImageSize Burn::runImageStep(BurnClient& client, time_t commandStart, DriveStatus& status,
                             bool forBlankDisc) {
  MkisofsJob job = mkisofsJob(client, commandStart);
  if (forBlankDisc) {
    job.imageOnTheFly = true;
    job.lastSessionStart = 0;
    job.nextWritableAddress = 0;
    job.readMsinfo = nullptr;
  }
  JobImageProgress progress(client, status);
  return IsoImage::run_mkisofs(client.log(), job, progress);
}

void Burn::makeImage(bool forBlankDisc) {
  ImageSize size = runImageStep(client_, commandStart_, drives_.writerStatus(), forBlankDisc);
  MediumInfo& medium = client_.medium();
  medium.imageSize = size.sectors;
  medium.imageSizeInKBytes = size.kbytes;
}

void Burn::clearImageFile() {
  if (imageFileCleared_) return;
  imageFileCleared_ = true;
  const Config& config = client_.config();
  if (!config.removeSessions() || config.imageOnTheFly() || writer_ < 0) return;
  String path = imageFileOf(client_.config(), writer_);
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// The cdrecord runs.

void Burn::run_cdrecord() {
  try {
    runCdrecordOnce();
  } catch (const Exception& e) {
    if (e.is(ErrorKind::MustCloseDisc)) {
      client_.sessionOptions().closeCD = true;
      runCdrecordOnce();
      return;
    }
    if (e.is(ErrorKind::WrongMedium)) throw Exception("Invalid medium!");
    throw;
  }
}

Burn::CdrecordArgs Burn::argumentsOfThisWrite() const {
  const SessionOptions& options = client_.sessionOptions();
  CdrecordArgs a;
  a.cdrecordArgs = client_.config().cdrecordArgs();
  a.overburn = options.overburn;
  if (a.overburn) a.overburnArgs = client_.config().overburnSupportArgs();
  a.burnProof = client_.config().burnProof();
  a.dummy = options.laserOff || !client_.config().laser();
  if (!client_.config().gracetimeIsDefault()) {
    a.gracetime = client_.config().gracetime();
  }
  a.closeCD = options.closeCD;
  a.speed = options.speed;
  a.dao = options.dao;
  if (dataSession_) {
    a.tracks = client_.config().imageOnTheFly() ? Tracks::kImageOnTheFly : Tracks::kImageFile;
  } else {
    a.tracks = firstTrack_->getPath().indexOf(".wav") >= 0 ? Tracks::kAudio : Tracks::kDataTracks;
  }
  a.imageSectors = client_.medium().imageSize;
  a.imageFile = imageFileOf(client_.config(), client_.writer());
  a.trackPaths = trackPaths_;
  return a;
}

std::unique_ptr<Process> Burn::startMkisofs() {
  auto mkisofs = std::make_unique<Process>(client_.log(), client_.config().mkisofsPath().c_str());
  MkisofsJob job = mkisofsJob(client_, commandStart_);
  IsoImage::addMkisofsArgs(*mkisofs, job);
  giveRealTimePriority(client_.log(), client_.config(), mkisofs->processId(), kMkisofsPriority);
  return mkisofs;
}

void Burn::runCdrecordOnce() {
  client_.markWriteStart();
  DriveStatus& status = drives_.writerStatus();
  status.setFifo(100);
  status.setPercent(0);
  status.setState(DriveState::Writing);
  client_.log().log(4, "Server::run_cdrecord2");

  MediumInfo& medium = client_.medium();
  Cdrecord cdrecord(client_.log(), client_.config(), client_.writer(), &medium);
  CdrecordArgs a = argumentsOfThisWrite();
  for (const String& word : cdrecordArguments(a)) cdrecord.addArg("%s", word.c_str());
  if (a.overburn) cdrecord.setOverburnAllowed();

  // On the fly the image goes from mkisofs straight to cdrecord: we read only messages.
  std::unique_ptr<Process> mkisofs;
  if (a.tracks == Tracks::kImageOnTheFly) {
    mkisofs = startMkisofs();
    int input = ::fcntl(mkisofs->outputFd(), F_DUPFD_CLOEXEC, 0);
    if (input < 0) throw Exception("cannot hand the image to cdrecord");
    cdrecord.setInputFd(input);
  }
  cdrecord.logArguments();
  cdrecord.setOutputLog(client_.nextChildLog().c_str());
  cdrecord.start(nullptr, false);
  if (mkisofs) mkisofs->closeOutput();

  bool mkisofsOpen = mkisofs != nullptr;
  String mkisofsMessage;
  int cdrecordReads = 0;
  int mkisofsReads = 0;
  bool cdrecordEnded = false;
  bool mkisofsEndedFirst = false;
  while (!cdrecordEnded) {
    bool cdrecordReady = cdrecord.hasLine();
    bool mkisofsReady = mkisofsOpen && mkisofs->hasLine();
    if (!cdrecordReady && !mkisofsReady) {
      waitReadable(cdrecord.outputFd(), mkisofsOpen ? mkisofs->errorFd() : -1, cdrecordReady,
                   mkisofsReady);
    }
    bool waiting = false;
    if (mkisofsReady) {
      do {
        client_.log().debug("imageOTF", "mkisofs %d", ++mkisofsReads);
        const char* line = nextLine(*mkisofs, waiting);
        if (waiting) break;
        if (line == nullptr) {
          mkisofsOpen = false;
          // mkisofs ended while cdrecord still ran: a failure then is mkisofs's own, and
          // cdrecord's complaint about its input only follows from it.
          mkisofsEndedFirst = true;
          break;
        }
        if (!isProgress(line)) mkisofsMessage = line;
      } while (mkisofs->hasLine());
    }
    if (cdrecordReady) {
      do {
        client_.log().debug("imageOTF", "cdrecord %d", ++cdrecordReads);
        const char* line = nextLine(cdrecord, waiting);
        if (waiting) break;
        if (line == nullptr) {
          cdrecordEnded = true;
          break;
        }
        reportLine(cdrecord, line, status);
      } while (cdrecord.hasLine());
    }
  }
  // cdrecord no longer reads the image: mkisofs's writes fail now if it still had any.
  while (mkisofsOpen) {
    const char* line = mkisofs->readLine(0);
    if (line == nullptr) break;
    if (!isProgress(line)) mkisofsMessage = line;
  }

  int result = cdrecord.getResult();
  int mkisofsResult = mkisofs ? mkisofs->getResult() : 0;
  // A mkisofs that cdrecord left first ends on SIGPIPE: cdrecord's failure is the cause.
  const bool mkisofsFailedFirst =
      mkisofsResult != 0 && mkisofsEndedFirst && mkisofsResult != Process::kSignalBase + SIGPIPE;
  if (mkisofsResult != 0 && (result == 0 || mkisofsFailedFirst)) {
    // cdrecord took what came, but the image was cut short: no disc to speak of. Or mkisofs
    // failed mid-way and cdrecord only saw its input end: the cause is mkisofs's line.
    client_.log().log(2, emptyString + "Server::run_cdrecord2: mkisofs result = " + mkisofsResult);
    throw Exception(mkisofsMessage.empty()
                        ? String("can't make CD-image")
                        : emptyString + "can't make CD-image: " + mkisofsMessage);
  }
  if (result == 0) {
    if (medium.singleSession == 1) client_.hint(hints::kDiscClosed);
    return;
  }
  client_.log().log(2, emptyString + "Server::run_cdrecord2: cdrecord result = " + result);
  throw cdrecord.failure(String("unknown cdrecord error"));
}

void Burn::reportLine(Cdrecord& cdrecord, const char* line, DriveStatus& status) {
  client_.toolLine("CDRECORD", line);
  switch (cdrecord.progressKind()) {
    case Cdrecord::kCapacity:
      client_.hint(capacityHint(client_.medium()));
      break;
    case Cdrecord::kTrackProgress: {
      int written = 0;
      int total = 0;
      cdrecord.getMB(written, total);
      client_.hint(hints::track(written, total));
      status.setPercent(percentOf(written, total));
      status.setFifo(cdrecord.fifo());
      break;
    }
    default:
      if (std::strncmp(line, "Fixating...", 11) == 0) {
        status.setFifo(100);
        status.setPercent(0);
        status.setState(DriveState::Fixating);
        client_.hint(hints::kFixating);
      }
  }
}
