/*
 * Turns the state of a connection's job (its open session, request options, held writer and medium
 * record) together with the configuration into one MkisofsJob, and runs the image step from it.
 * The job is filled first, then adjusted for a blank disc if asked, and last handed to
 * IsoImage::run_mkisofs. While that runs, mkisofs lines and hints go to the job's reporter, and
 * state and percent to the writer's DriveStatus.
 */
#include "jobs/ImageStep.h"

#include <optional>
#include <vector>

#include "config/Config.h"
#include "config/File.h"
#include "core/Exception.h"
#include "jobs/DriveStatus.h"
#include "jobs/Job.h"
#include "jobs/MediumQueries.h"
#include "jobs/SessionOptions.h"
#include "media/MediumInfo.h"
#include "storage/Session.h"

namespace {

/// The image step's reports, sent to the connection and its writer's status record.
class JobImageProgress : public ImageProgress {
 public:
  JobImageProgress(Job& job, DriveStatus& status) : job_(job), status_(status) {}
  void mkisofsLine(const char* line) override { job_.reporter.toolLine("MKISOFS", line); }
  void hint(const String& text) override { job_.reporter.hint(text); }
  void writerState(DriveState state) override { status_.setState(state); }
  void writerPercent(int percent) override { status_.setPercent(percent); }

 private:
  Job& job_;
  DriveStatus& status_;
};

}  // namespace

// An index outside the configured list falls back to the spool directory: with two entries, writer
// 2 gets "<spoolDir>/cdimage2.iso".
String ImageStep::imageFileOf(const Config& config, int writer) {
  DeviceTables devices = config.devices();
  if (writer >= 0 && static_cast<size_t>(writer) < devices.imageFiles.size()) {
    return devices.imageFiles[static_cast<size_t>(writer)];
  }
  return String(formatLimitedF(4096, "%s/cdimage%d.iso", config.spoolDir().c_str(), writer));
}

MkisofsJob ImageStep::mkisofsJob(Job& job, time_t commandStart) {
  MkisofsJob mkisofs;
  Session* session = job.request.session;
  if (session == nullptr) throw Exception("no open session");
  std::optional<File> first = session->firstTrack();
  if (!first) throw Exception("empty session");
  mkisofs.trackDir = first->getPath();
  mkisofs.allowedRoots = {session->dir().getPath(), job.config().exportDir(),
                          job.config().defaultExportDir()};
  mkisofs.options = job.request.options;
  mkisofs.mkisofsPath = job.config().mkisofsPath();
  mkisofs.mkisofsArgs = job.config().mkisofsArgs();
  // growisofs takes mkisofs's output itself: a DVD's image never goes to the image file.
  mkisofs.imageOnTheFly =
      job.config().imageOnTheFly() || mkisofs.options.medium == SessionOptions::kDVDplusRW;
  mkisofs.utf8Names = job.config().useUTF8();
  mkisofs.organization = job.config().organization();
  mkisofs.defaultFilesDir = job.config().defaultFilesDir();
  std::vector<String> writers = job.config().writers();
  int writer = job.held.writer;
  // Without a valid writer index the address stays empty, and no exception is thrown here.
  if (writer >= 0 && static_cast<size_t>(writer) < writers.size()) {
    mkisofs.writerAddress = writers[static_cast<size_t>(writer)];
  }
  mkisofs.imageFile = imageFileOf(job.config(), writer);
  mkisofs.userName = job.request.userName;
  mkisofs.commandStart = commandStart;
  const MediumInfo& medium = job.held.medium;
  // A negative number means unknown; for a CD, addMkisofsArgs then calls readMsinfo before it
  // builds the arguments.
  mkisofs.lastSessionStart = medium.lastSessionStart;
  mkisofs.nextWritableAddress = medium.nextWritableAddress;
  mkisofs.childLog = job.nextChildLog();
  // Holds `job` by reference, so the MkisofsJob must not outlive it. The numbers go into `j`,
  // since run_mkisofs passes its own copy.
  mkisofs.readMsinfo = [&job](MkisofsJob& j) {
    MediumQueries::readMsinfo(job);
    j.lastSessionStart = job.held.medium.lastSessionStart;
    j.nextWritableAddress = job.held.medium.nextWritableAddress;
  };
  return mkisofs;
}

ImageSize ImageStep::run(Job& job, time_t commandStart, DriveStatus& status, bool forBlankDisc) {
  MkisofsJob mkisofs = mkisofsJob(job, commandStart);
  if (forBlankDisc) {
    mkisofs.imageOnTheFly = true;
    // Zero counts as known, unlike -1, so the disc is not queried; sessionStart then gives 0 and
    // the arguments carry neither "-C" nor "-M".
    mkisofs.lastSessionStart = 0;
    mkisofs.nextWritableAddress = 0;
    mkisofs.readMsinfo = nullptr;
  }
  JobImageProgress progress(job, status);
  return IsoImage::run_mkisofs(job.log(), mkisofs, progress);
}
