#include "jobs/Burn.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Hints.h"
#include "core/Log.h"
#include "core/Process.h"
#include "jobs/Blank.h"
#include "jobs/CdrecordRun.h"
#include "jobs/DVDWriter.h"
#include "jobs/DriveStatus.h"
#include "jobs/ImageRelay.h"
#include "jobs/ImageStep.h"
#include "jobs/Job.h"
#include "jobs/JobCounters.h"
#include "jobs/MediumQueries.h"
#include "jobs/SessionOptions.h"
#include "jobs/Verify.h"
#include "media/Cdrecord.h"
#include "media/MediumInfo.h"
#include "media/ToolProgram.h"
#include "storage/Session.h"

namespace {

// Blocks a further session needs for its lead-in and lead-out: a first session more.
constexpr int kFirstSessionOverhead = 11250;
constexpr int kFurtherSessionOverhead = 6750;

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

// burnSession.

Burn::Burn(Job& job) : job_(job), drives_(job), commandStart_(std::time(nullptr)) {}

void Burn::burnSession() {
  drives_.waitForWriter();
  writer_ = job_.held.writer;
  job_.markWriteStart();
  // Whatever happens from here on, the image file is emptied before the writer goes free
  // (after a failure the reservation releases it when this object goes).
  struct ImageFileCleaner {
    Burn& burn;
    ~ImageFileCleaner() { burn.clearImageFile(); }
  } cleaner{*this};

  Session* session = job_.request.session;
  if (session == nullptr) throw Exception("no open session");
  firstTrack_ = session->firstTrack();
  if (!firstTrack_) throw Exception("empty session");
  dataSession_ = firstTrack_->isDirectory();
  for (std::optional<File> track = firstTrack_; track; track = session->nextTrack()) {
    trackPaths_.push_back(track->getPath());
  }
  const char* kind = dataSession_ ? "S" : "I";
  startHashing();
  // mkisofs would fail on a missing boot image only while cdrecord writes the disc.
  const SessionOptions& options = job_.request.options;
  if (dataSession_ && options.bootImage) {
    IsoImage::checkBootImage(firstTrack_->getPath(), *options.bootImage,
                             job_.config().defaultFilesDir());
  }

  const int copies = job_.request.options.copies;
  for (int copy = 1; copy <= copies; ++copy) {
    drives_.reserveWriter();
    writeBegan_ = false;
    written_ = false;
    verifyFailed_ = false;
    label_ = discHashes::VolumeLabel();
    try {
      writeCopy(copy);
    } catch (const Exception& e) {
      try {
        MediumQueries::readTOC(job_);
      } catch (const Exception& ignored) {
        job_.log().log(3, emptyString + "Server::burnSession: readTOC: " + ignored.message);
      }
      job_.logSession(kind, e.message);
      if (writeBegan_) recordDisc();
      throw;
    }
    job_.logSession(kind, "OK");
    recordDisc();
    if (job_.config().ejectOnDone()) drives_.ejectWriter();
    if (copies > 1) {
      job_.log().log(3, emptyString + "cdrecord success (copy " + copy + ")");
    } else {
      job_.log().log(3, "cdrecord success");
    }
  }
  // Before the writer is free: the next connection may write its own image into that file.
  clearImageFile();
  drives_.release(true);
}

void Burn::writeCopy(int copy) {
  SessionOptions& options = job_.request.options;
  MediumInfo& medium = job_.held.medium;
  if (options.warnIfNotEmpty) {
    MediumQueries::readTOC(job_);
    // The disc put in for a further copy is named as such: the copies before it are done.
    if (!medium.isBlank && copy > 1) throw Exception("disc for copy %d is not blank", copy);
    if (!medium.isBlank) throw Exception("medium is not empty");
  }
  if (options.medium == SessionOptions::kDVDplusRW) {
    writeBegan_ = true;
    DVDWriter(job_, std::time(nullptr)).writeDVD();
  } else {
    if (!dataSession_) {
      // An audio CD needs a CD: a disc without ATIP is a DVD, which cdrecord would only
      // refuse once it writes.
      MediumQueries::readATIP(job_);
      if (medium.erasable < 0) throw Exception("disc is not a CD");
    }
    bool imageReady = false;
    if (options.blankTOC) {
      // What mkisofs refuses is found while the disc still holds what it held: the image
      // step goes first, as for the blank disc it is to be. On the fly its size holds for
      // the write too (without "-M" the session is the same wherever it starts); an image
      // file is made after the blank, for the disc as it is then.
      if (dataSession_) {
        job_.reporter.hint(hints::kMakingImage);
        makeImage(true);
        job_.reporter.hint(hints::kImageReady);
        imageReady = job_.config().imageOnTheFly();
      }
      job_.reporter.hint(hints::kBlankingTOC);
      try {
        Blank::blankDisc(job_, "fast");
      } catch (const Exception& e) {
        // A CD-R cannot be blanked; only a disc that said it is erasable fails the burn.
        if (medium.erasable == 1) throw;
        job_.log().log(3, emptyString + "Server::burnSession: blanking dropped: " + e.message);
      }
    }
    if (dataSession_ && !imageReady) {
      job_.reporter.hint(hints::kMakingImage);
      makeImage(false);
      job_.reporter.hint(hints::kImageReady);
    }
    // The image file holds the session's volume descriptor: 2 KiB read back.
    if (dataSession_ && !job_.config().imageOnTheFly() && job_.services.catalogue != nullptr) {
      label_ = discHashes::volumeLabelOfFile(ImageStep::imageFileOf(job_.config(), writer_).str());
    }
    job_.reporter.hint(hints::kCdrecordStarted);
    writeBegan_ = true;
    run_cdrecord();
  }
  written_ = true;
  if (options.verify) {
    try {
      Verify::run(job_, Verify::Source::kSession);
    } catch (const Exception&) {
      verifyFailed_ = true;
      throw;
    }
  }
}

void Burn::makeImage(bool forBlankDisc) {
  ImageSize size = ImageStep::run(job_, commandStart_, drives_.writerStatus(), forBlankDisc);
  MediumInfo& medium = job_.held.medium;
  medium.imageSize = size.sectors;
  medium.imageSizeInKBytes = size.kbytes;
}

void Burn::clearImageFile() {
  if (imageFileCleared_) return;
  imageFileCleared_ = true;
  const Config& config = job_.config();
  if (!config.removeSessions() || config.imageOnTheFly() || writer_ < 0) return;
  String path = ImageStep::imageFileOf(job_.config(), writer_);
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  const int error = errno;
  // No file: this burn wrote none (audio tracks, or a failure before the image).
  if (error == ENOENT) return;
  job_.log().log(2,
                 emptyString + "cannot empty the image file " + path + ": " + std::strerror(error));
}

// The cdrecord runs.

void Burn::run_cdrecord() {
  try {
    runCdrecordOnce();
  } catch (const Exception& e) {
    if (e.is(ErrorKind::MustCloseDisc)) {
      job_.request.options.closeCD = true;
      runCdrecordOnce();
      return;
    }
    if (e.is(ErrorKind::WrongMedium)) throw Exception("Invalid medium!");
    throw;
  }
}

Burn::CdrecordArgs Burn::argumentsOfThisWrite() const {
  const SessionOptions& options = job_.request.options;
  CdrecordArgs a;
  a.cdrecordArgs = job_.config().cdrecordArgs();
  a.overburn = options.overburn;
  if (a.overburn) a.overburnArgs = job_.config().overburnSupportArgs();
  a.burnProof = job_.config().burnProof();
  a.dummy = options.laserOff || !job_.config().laser();
  a.gracetime = CdrecordRun::gracetime(job_.config());
  a.closeCD = options.closeCD;
  a.speed = options.speed;
  a.dao = options.dao;
  if (dataSession_) {
    a.tracks = job_.config().imageOnTheFly() ? Tracks::kImageOnTheFly : Tracks::kImageFile;
  } else {
    a.tracks = firstTrack_->getPath().indexOf(".wav") >= 0 ? Tracks::kAudio : Tracks::kDataTracks;
  }
  a.imageSectors = job_.held.medium.imageSize;
  a.imageFile = ImageStep::imageFileOf(job_.config(), job_.held.writer);
  a.trackPaths = trackPaths_;
  return a;
}

std::unique_ptr<Process> Burn::startMkisofs() {
  auto mkisofs = std::make_unique<Process>(job_.log(), job_.config().mkisofsPath().c_str());
  MkisofsJob imageJob = ImageStep::mkisofsJob(job_, commandStart_);
  IsoImage::addMkisofsArgs(*mkisofs, imageJob);
  giveRealTimePriority(job_.log(), job_.config(), mkisofs->processId(), kMkisofsPriority);
  return mkisofs;
}

void Burn::runCdrecordOnce() {
  job_.markWriteStart();
  DriveStatus& status = drives_.writerStatus();
  status.setFifo(100);
  status.setPercent(0);
  status.setState(DriveState::Writing);
  job_.log().log(4, "Server::run_cdrecord2");

  MediumInfo& medium = job_.held.medium;
  Cdrecord cdrecord(job_.log(), job_.config(), job_.held.writer, &medium);
  CdrecordArgs a = argumentsOfThisWrite();
  for (const String& word : cdrecordArguments(a)) cdrecord.addArg("%s", word.c_str());
  if (a.overburn) cdrecord.setOverburnAllowed();

  // On the fly the image goes from mkisofs straight to cdrecord: we read only messages.
  std::unique_ptr<Process> mkisofs;
  // With a catalogue the image passes through a thread that keeps its volume descriptor.
  std::optional<ImageRelay> relay;
  if (a.tracks == Tracks::kImageOnTheFly) {
    mkisofs = startMkisofs();
    int input = ::fcntl(mkisofs->outputFd(), F_DUPFD_CLOEXEC, 0);
    if (input < 0) throw Exception("cannot hand the image to cdrecord");
    if (job_.services.catalogue != nullptr) {
      relay.emplace(input);
      input = relay->takeOutput();
    }
    cdrecord.setInputFd(input);
  }
  job_.startChild(cdrecord);
  if (mkisofs) mkisofs->closeOutput();

  String mkisofsMessage;
  CdrecordRun::Beside image;
  image.program = mkisofs.get();
  image.onLine = [&mkisofsMessage](const char* line) {
    if (!isProgress(line)) mkisofsMessage = line;
  };
  auto writeLine = [&](const char* line) {
    CdrecordRun::reportWriteLine(job_, cdrecord, line, status);
  };
  const int result = CdrecordRun::readToEnd(cdrecord, writeLine, image).result;
  int mkisofsResult = mkisofs ? mkisofs->getResult() : 0;
  if (relay) label_ = relay->finish();
  // A mkisofs that cdrecord left first ends on SIGPIPE: cdrecord's failure is the cause.
  const bool mkisofsFailedFirst =
      mkisofsResult != 0 && image.endedFirst && mkisofsResult != Process::kSignalBase + SIGPIPE;
  if (mkisofsResult != 0 && (result == 0 || mkisofsFailedFirst)) {
    // cdrecord took what came, but the image was cut short: no disc to speak of. Or mkisofs
    // failed mid-way and cdrecord only saw its input end: the cause is mkisofs's line.
    job_.log().log(2, emptyString + "Server::run_cdrecord2: mkisofs result = " + mkisofsResult);
    throw Exception(mkisofsMessage.empty()
                        ? String("can't make CD-image")
                        : emptyString + "can't make CD-image: " + mkisofsMessage);
  }
  if (result == 0) {
    if (medium.singleSession == 1) job_.reporter.hint(hints::kDiscClosed);
    return;
  }
  job_.log().log(2, emptyString + "Server::run_cdrecord2: cdrecord result = " + result);
  throw cdrecord.failure(String("unknown cdrecord error"));
}

// The catalogue.

void Burn::startHashing() {
  if (job_.services.catalogue == nullptr) return;
  const bool data = dataSession_;
  const bool audio = !data && firstTrack_->getPath().indexOf(".wav") >= 0;
  std::string root = firstTrack_->getPath().str();
  std::string defaults = job_.config().defaultFilesDir().str();
  std::vector<std::string> tracks;
  for (const String& path : trackPaths_) tracks.push_back(path.str());
  // The files were just uploaded and mkisofs reads them too: this thread reads them from the
  // page cache while the writer writes.
  hashing_ = std::async(std::launch::async, [data, audio, root, defaults, tracks] {
    Contents contents;
    if (data) {
      contents.files = discHashes::hashTree(root, defaults);
    } else {
      int number = 0;
      for (const std::string& track : tracks) {
        ++number;
        contents.tracks.push_back(audio ? discHashes::audioTrack(number, track)
                                        : discHashes::imageTrack(number, track));
      }
    }
    return contents;
  });
}

void Burn::recordDisc() {
  CatalogueAccess* catalogue = job_.services.catalogue;
  if (catalogue == nullptr) return;
  const SessionOptions& options = job_.request.options;
  const MediumInfo& medium = job_.held.medium;
  try {
    if (hashing_.valid()) {
      try {
        contents_ = hashing_.get();
      } catch (const Exception& e) {
        hashingFailure_ = e.message.str();
      } catch (const std::exception& e) {
        hashingFailure_ = e.what();
      }
    }
    if (!contents_) {
      throw Exception(String(hashingFailure_.empty() ? "no hashes" : hashingFailure_.c_str()));
    }
    CatalogueEntry entry;
    CatalogueDisc& d = entry.disc;
    char when[32];
    const time_t now = std::time(nullptr);
    struct tm utc {};
    ::gmtime_r(&now, &utc);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    d.writtenAt = when;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) d.server = host;
    std::vector<String> writers = job_.config().writers();
    if (writer_ >= 0 && static_cast<size_t>(writer_) < writers.size()) {
      d.writer = writers[static_cast<size_t>(writer_)].str();
    }
    d.account = job_.request.accountName.str();
    const bool audio = !dataSession_ && firstTrack_->getPath().indexOf(".wav") >= 0;
    d.kind = dataSession_ ? "data" : audio ? "audio" : "image";
    if (options.medium == SessionOptions::kDVDplusRW) {
      d.medium = "DVD+RW";
    } else if (options.medium == SessionOptions::kDVDplusR) {
      d.medium = "DVD+R";
    } else {
      d.medium = medium.erasable == 1 ? "CD-RW" : "CD-R";
    }
    d.volume = label_.volume;
    d.created = label_.created;
    // growisofs makes a DVD's image itself: its volume name is the one asked for.
    if (d.volume.empty() && dataSession_ && options.volumeID) d.volume = options.volumeID->str();
    if (d.kind == "image" && !trackPaths_.empty()) {
      // An ISO image written as it is carries its own label.
      discHashes::VolumeLabel image = discHashes::volumeLabelOfFile(trackPaths_.front().str());
      d.volume = image.volume;
      d.created = image.created;
    }
    d.session = 1;
    // A further session of a CD: the table of contents tells its number (a data session is
    // one track).
    if (written_ && dataSession_ && options.medium == SessionOptions::kCD &&
        medium.nextWritableAddress > 0) {
      try {
        MediumQueries::readTOC(job_);
        d.session = std::max(2, static_cast<int>(job_.held.medium.tracksOnDisc));
      } catch (const Exception& e) {
        // A further session is the second at least.
        d.session = 2;
        job_.log().log(3, emptyString + "catalogue: readTOC: " + e.message);
      }
    }
    if (dataSession_) {
      d.bytes = int64_t{medium.imageSize} * 2048;
      if (d.bytes == 0) d.bytes = int64_t{medium.imageSizeInKBytes} * 1024;
    } else {
      for (const CatalogueTrack& t : contents_->tracks) d.bytes += t.bytes;
    }
    d.result = written_ ? "ok" : "failed";
    d.verified = verifyFailed_                  ? "verify-failed"
                 : (options.verify && written_) ? "verified"
                                                : "unverified";
    entry.files = contents_->files;
    entry.tracks = contents_->tracks;
    const int64_t id = catalogue->get().addDisc(entry);
    job_.log().log(3, emptyString + "catalogue: disc " + std::to_string(id) + " added");
  } catch (const Exception& e) {
    job_.reporter.hint(emptyString + "the disc is not in the catalogue: " + e.message);
    job_.log().log(1, emptyString + "the disc is not in the catalogue: " + e.message);
    if (JobCounters* counters = job_.counters()) counters->catalogueFailed();
  }
}
