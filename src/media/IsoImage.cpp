/*
 * Builds the mkisofs command line for a session, checks the symbolic links of the tree, runs the
 * program and reads its output. run_mkisofs drives the whole: addMkisofsArgs fetches unknown
 * session addresses, checks the links, adds the argument words and starts the child in the track
 * directory, then scanLine turns each line into hints and sizes. The order matters, as the
 * addresses go into the "-C" word and a refused link must stop the run before the child is
 * started.
 */
#include "media/IsoImage.h"


#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "config/Config.h"
#include "config/File.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "media/Process.h"
#include "media/ToolNumbers.h"
#include "media/ToolProgram.h"
#include "web/ProductInfo.h"

namespace {

// Gives 0 when the file cannot be examined, so a missing boot image raises no error at this point.
long fileSize(const String& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<long>(st.st_size);
}

/// The emulation option a boot image of `size` bytes needs, or nullptr for a floppy image.
const char* bootEmulation(long size) {
  // Only an exact floppy size counts. mkisofs emulates a floppy when no option is given, which is
  // why nullptr is enough.
  for (long floppy : IsoImage::kFloppySizes) {
    if (size == floppy) return nullptr;
  }
  return size <= IsoImage::kNoEmulationLimit ? "-no-emul-boot" : "-hard-disk-boot";
}

/// Walks a tree as mkisofs with "-follow-links" sees it: every link is checked, and a link
/// to a directory is walked too (once per real directory, so a loop of links ends).
class LinkWalk {
 public:
  // The roots must be resolved paths already, because link targets are compared with them in
  // resolved form.
  explicit LinkWalk(const std::vector<std::string>& roots) : roots_(roots) {}

  // `dir` is the path to open and `shown` the same place relative to the start, used for the error
  // text. `shown` is empty at the top so that names get no leading slash.
  void walk(const std::string& dir, const std::string& shown) {
    std::optional<std::string> real = File(dir).realPath();
    // Keyed by real path: a link a/b that leads back to a resolves to a again, the insert fails
    // and the walk returns.
    if (!real || !visited_.insert(*real).second) return;
    // The deleter closes the directory on every way out, also when a nested walk throws.
    std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(dir.c_str()), ::closedir);
    if (!entries) return;
    while (dirent* entry = ::readdir(entries.get())) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      std::string path = dir + "/" + entry->d_name;
      std::string name = shown.empty() ? entry->d_name : shown + "/" + entry->d_name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        std::optional<std::string> target = File(path).realPath();
        if (!target) continue;  // leads nowhere: nothing of the server can come through it
        if (!allowed(*target)) {
          throw Exception(emptyString + "symbolic link " + name +
                          " points outside the session and the export directory");
        }
        // stat follows the link and overwrites the lstat result, so the test sees the type of the
        // target. A link to a file has been checked above and needs no walk.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) walk(path, name);
      } else if (S_ISDIR(st.st_mode)) {
        walk(path, name);
      }
    }
  }

 private:
  bool allowed(const std::string& target) const {
    for (const std::string& root : roots_) {
      if (File::isWithin(target, root)) return true;
    }
    return false;
  }

  std::vector<std::string> roots_;
  std::set<std::string> visited_;
};

}  // namespace

String IsoImage::preparer(const MkisofsJob& job) {
  tm local;
  // localtime_r fills a local tm, so threads share no buffer. Years count from 1900 and months
  // from 0: tm_year 99 with tm_mon 0 prints as 199901.
  localtime_r(&job.commandStart, &local);
  return String(formatLimitedF(4096, "Org: %s, User: %s, %4d%02d%02d %02d:%02d:%02d, %s %s",
                               job.organization.c_str(), job.userName.c_str(),
                               local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                               local.tm_hour, local.tm_min, local.tm_sec, ProductInfo::serverName,
                               ProductInfo::version));
}

std::vector<String> IsoImage::arguments(const MkisofsJob& job) {
  const SessionOptions& o = job.options;
  std::vector<String> args = toolWords(job.mkisofsArgs);
  auto add = [&args](const String& word) { args.push_back(word); };

  if (o.bootImage) {
    add("-eltorito-boot");
    add(*o.bootImage);
    const char* emulation =
        bootEmulation(fileSize(File(job.trackDir + "/" + *o.bootImage).getPath()));
    if (emulation != nullptr) add(emulation);
  }
  if (o.hfs) add("-hfs");
  if (o.joliet) add("-joliet");
  add("-follow-links");
  add("-full-iso9660-filenames");
  if (o.rockRidge) add("-rational-rock");
  add("-verbose");
  add("-gui");
  if (!job.imageOnTheFly) {
    add("-o");
    add(job.imageFile);
  }
  if (o.volumeID) {
    add("-volid");
    add(*o.volumeID);
  }
  add("-p");
  add(preparer(job));
  // With a next address of 0 there is no earlier session to follow, so "-C" is left out. "-M"
  // merges the earlier session's directory tree into the new one; without it the new session lists
  // only its own files.
  if (o.medium == SessionOptions::kCD && job.nextWritableAddress > 0) {
    add("-C");
    add(formatLimitedF(64, "%d,%d", job.lastSessionStart, job.nextWritableAddress));
    if (!o.blankTOC && !o.hideContents) {
      add("-M");
      add(job.writerAddress);
    }
  }
  // The source paths come last. mkisofs merges the contents of both directories into the root of
  // the image, and "." is the track directory because the child is started there.
  File defaults(job.defaultFilesDir);
  if (!job.defaultFilesDir.empty() && defaults.exists()) add(defaults.getPath());
  add(".");
  return args;
}

void IsoImage::checkLinks(const MkisofsJob& job) {
  // Roots that do not resolve are dropped. With none left, any link that resolves is refused.
  std::vector<std::string> roots;
  for (const String& root : job.allowedRoots) {
    std::optional<std::string> real = File(root).realPath();
    if (real) roots.push_back(*real);
  }
  LinkWalk(roots).walk(job.trackDir.str(), "");
}

void IsoImage::addMkisofsArgs(Process& process, MkisofsJob& job) {
  // A negative address means not known yet. The query has to run before the argument words are
  // built, since they read both values.
  if (job.options.medium == SessionOptions::kCD &&
      (job.lastSessionStart < 0 || job.nextWritableAddress < 0) && job.readMsinfo) {
    job.readMsinfo(job);
  }
  checkLinks(job);
  process.setOutputLog(job.childLog.c_str());
  // Each word goes through "%s", so a percent sign in a volume or file name is not read as a
  // format.
  for (const String& word : arguments(job)) process.addArg("%s", word.c_str());
  process.logArguments();
  bool separate = job.imageOnTheFly && job.options.medium != SessionOptions::kDVDplusRW;
  process.start(job.trackDir.c_str(), separate);
}

void IsoImage::scanLine(const char* line, ImageSize& size, ImageProgress& progress) {
  progress.mkisofsLine(line);
  int sectors;
  if (std::sscanf(line, "Total extents scheduled to be written = %d", &sectors) == 1) {
    size.sectors = sectors;
  }
  const char* p = line;
  while (*p == ' ') ++p;
  if (*p < '0' || *p > '9') return;
  char* end;
  const long number = static_cast<long>(toolCount(std::strtoll(p, &end, 10)));
  // "5120 extents written" gives 10240 kilobytes and logs 10 MB. A blank follows the number, so
  // the next test matches as well and sends "KByte 10240".
  if (std::strncmp(end, " extents written", 16) == 0) {
    size.kbytes = static_cast<int>(2 * number);
    theLog.log(3, emptyString + "mkisofs extentsWritten = " + static_cast<int>(2 * number / 1024) +
                      " MB");
  }
  if (*end == ' ') {
    progress.hint(String(formatLimitedF(64, "KByte %ld", 2 * number)));
  } else if (*end == '.') {
    float percent;
    if (std::sscanf(line, "%f", &percent) == 1) {
      percent = toolPercent(percent);
      progress.hint(String(formatLimitedF(64, "%s %f", "percentDone", percent)));
      progress.writerPercent(static_cast<int>(percent));
    }
  }
}

ImageSize IsoImage::run_mkisofs(MkisofsJob& job, ImageProgress& progress, int timeoutSeconds) {
  progress.writerPercent(0);
  progress.writerState(kCreatingImage);
  theLog.log(2, emptyString + "Server::run_mkisofs " + job.trackDir);

  Process mkisofs(theConfig.getActiveValue("mkisofsPath").c_str());
  // For an image on the fly this run only measures: with "-print-size" mkisofs reports the number
  // of extents and writes no image.
  if (job.imageOnTheFly) mkisofs.addArg("%s", "-print-size");
  addMkisofsArgs(mkisofs, job);

  ImageSize size;
  try {
    while (const char* line = mkisofs.readLine(timeoutSeconds)) scanLine(line, size, progress);
  } catch (const Exception& e) {
    // Any Exception from the loop, one thrown by a progress call included, ends in the timeout
    // text below; its own message appears only in the log.
    theLog.log(2, emptyString + "Server::run_mkisofs: " + e.message);
    mkisofs.terminate();
    throw Exception("mkisofs timeout");
  }
  // Reached only after the output has ended. The exit status decides, so sizes read from a failed
  // run are not returned.
  if (mkisofs.getResult() != 0) throw Exception("can't make CD-image");
  return size;
}
