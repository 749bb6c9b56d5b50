#include "jobs/IsoImage.h"


#include <dirent.h>
#include <iconv.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/File.h"
#include "core/Exception.h"
#include "core/Hints.h"
#include "core/Log.h"
#include "core/Process.h"
#include "media/ToolNumbers.h"
#include "media/ToolProgram.h"
#include "core/ProductInfo.h"

namespace {

long fileSize(const String& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<long>(st.st_size);
}

/// The emulation option a boot image of `size` bytes needs, or nullptr for a floppy image.
const char* bootEmulation(long size) {
  for (long floppy : IsoImage::kFloppySizes) {
    if (size == floppy) return nullptr;
  }
  return size <= IsoImage::kNoEmulationLimit ? "-no-emul-boot" : "-hard-disk-boot";
}

/// Walks a tree as mkisofs with "-follow-links" sees it: every link is checked, and a link
/// to a directory is walked too (once per real directory, so a loop of links ends).
class LinkWalk {
 public:
  explicit LinkWalk(const std::vector<std::string>& roots) : roots_(roots) {}

  void walk(const std::string& dir, const std::string& shown) {
    std::optional<std::string> real = File(dir).realPath();
    if (!real || !visited_.insert(*real).second) return;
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

/// `name` for a reply: control bytes and bytes that are no part of a well-formed UTF-8
/// sequence as "\xHH".
std::string shownName(const std::string& name) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  for (size_t i = 0; i < n;) {
    size_t length = 0;
    if (s[i] >= 0x20 && s[i] < 0x7F) {
      length = 1;
    } else if (s[i] >= 0xC2 && s[i] <= 0xF4) {
      size_t want = s[i] < 0xE0 ? 2 : s[i] < 0xF0 ? 3 : 4;
      size_t k = 1;
      while (k < want && i + k < n && (s[i + k] & 0xC0) == 0x80) ++k;
      if (k == want) length = want;
    }
    if (length == 0) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", s[i]);
      out += hex;
      ++i;
    } else {
      out.append(name, i, length);
      i += length;
    }
  }
  return out;
}

/// The path a message of mkisofs names, as the reply shows it: "./" of the track dropped.
std::string trackRelative(std::string path) {
  while (path.rfind("./", 0) == 0) path.erase(0, 2);
  return path;
}

/// The entries of `dir` but "." and "..", sorted by their bytes.
std::vector<std::string> sortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(dir.c_str()), ::closedir);
  if (!entries) return names;
  while (dirent* entry = ::readdir(entries.get())) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

/// Whether `name` converts from `charset` as mkisofs converts names for Joliet; true when
/// the character set is unknown here (mkisofs then reports it itself).
class NameConverter {
 public:
  explicit NameConverter(const String& charset)
      : cd_(::iconv_open("UTF-16BE", charset.c_str())) {}
  ~NameConverter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd_);
  }
  NameConverter(const NameConverter&) = delete;
  NameConverter& operator=(const NameConverter&) = delete;

  bool converts(const std::string& name) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return true;
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    std::string in = name;
    char* from = in.data();
    size_t left = in.size();
    std::string out(4 * in.size() + 8, '\0');
    char* to = out.data();
    size_t room = out.size();
    return ::iconv(cd_, &from, &left, &to, &room) != static_cast<size_t>(-1) && left == 0;
  }

 private:
  iconv_t cd_;
};

/// ISO 9660 holds directories down to this many levels below the root; mkisofs relocates
/// deeper ones (with Rock Ridge into "rr_moved") or leaves them out.
constexpr int kIsoDirectoryDepth = 7;

/// Whether `dir`, walked as mkisofs with "-follow-links" walks it, holds a directory more
/// than `kIsoDirectoryDepth` levels below it (`depth` is that of `dir`).
bool holdsTooDeepDirectory(const std::string& dir, int depth, std::set<std::string>& visited) {
  std::optional<std::string> real = File(dir).realPath();
  if (!real || !visited.insert(*real).second) return false;
  for (const std::string& name : sortedEntries(dir)) {
    std::string path = dir + "/" + name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (depth + 1 > kIsoDirectoryDepth) return true;
    if (holdsTooDeepDirectory(path, depth + 1, visited)) return true;
  }
  return false;
}

}  // namespace

Omissions::Omissions(const String& trackDir) : trackDir_(trackDir.str()) {}

void Omissions::scan(const char* line) {
  const std::string text(line);
  // genisoimage 1.1.11's texts; the error text before a message is left aside.
  struct Message {
    const char* before;
    const char* after;  // nullptr: up to the end of the line
    const char* reason;
    bool typeFirst = false;  // "(<type>) " comes before the path
  };
  static const Message kMessages[] = {
      {"Directories too deep for '", "' (", "directories too deep"},
      {"File ", " is not readable - ignoring", "not readable"},
      {"Unable to open directory ", nullptr, "not readable"},
      {"Unable to stat file ", " - ignoring and continuing.", "not found"},
      {"Symlink ", " ignored - continuing.", "link ignored"},
      {"Unknown file type (", " - ignoring and continuing.", "of a type mkisofs cannot write",
       true},
      {"Unable to generate unique name for file ", nullptr, "no unique ISO 9660 name"},
  };
  for (const Message& m : kMessages) {
    size_t at = text.find(m.before);
    if (at == std::string::npos) continue;
    size_t start = at + std::strlen(m.before);
    size_t end = m.after ? text.rfind(m.after) : text.size();
    if (end == std::string::npos || end < start) continue;
    std::string path = text.substr(start, end - start);
    if (m.typeFirst) {
      size_t close = path.find(") ");
      if (close == std::string::npos) continue;
      path.erase(0, close + 2);
    }
    // mkisofs puts the system's error text first: a link that leads nowhere is not found.
    const bool missing = text.substr(0, at).find("No such file or directory") != std::string::npos;
    if (!path.empty()) add(path, missing ? "not found" : m.reason);
    return;
  }
}

void Omissions::add(const std::string& path, const char* reason) {
  std::string shown = trackRelative(path);
  if (!noted_.insert(shown).second) return;
  std::string onDisk = !shown.empty() && shown[0] == '/' ? shown : trackDir_ + "/" + shown;
  const int before = count_;
  const std::string firstBefore = first_;
  struct stat st;
  if (::stat(onDisk.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::set<std::string> seen;
    countBelow(onDisk, shown, seen);
  }
  if (count_ == before) {
    // A file, or a directory that cannot be read (or was counted before).
    ++count_;
    if (first_.empty()) first_ = shown;
  }
  if (firstBefore.empty() && !first_.empty()) reason_ = reason;
}

void Omissions::countBelow(const std::string& dir, const std::string& shown,
                           std::set<std::string>& seen) {
  std::optional<std::string> real = File(dir).realPath();
  if (!real || !seen.insert(*real).second) return;
  const std::vector<std::string> names = sortedEntries(dir);
  if (names.empty()) {
    // An empty directory is lost as a whole.
    ++count_;
    if (first_.empty()) first_ = shown;
  }
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    std::string below = shown + "/" + name;
    struct stat st;
    // mkisofs follows links: a link to a directory is left out with everything below it.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      countBelow(path, below, seen);
    } else {
      ++count_;
      if (first_.empty()) first_ = below;
    }
  }
}

std::optional<String> Omissions::failure() const {
  if (count_ == 0) return std::nullopt;
  std::string text = count_ == 1 ? "mkisofs would leave out 1 file: "
                                 : "mkisofs would leave out " + std::to_string(count_) +
                                       " files: first ";
  return String(text + shownName(first_) + " (" + reason_ + ")");
}

int IsoImage::sessionStart(const MkisofsJob& job) {
  if (job.options.medium != SessionOptions::kCD || job.nextWritableAddress <= 0) return 0;
  return job.nextWritableAddress;
}

String IsoImage::preparer(const MkisofsJob& job) {
  tm local;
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
  // Joliet names are converted from the character set mkisofs reads them in: it must be
  // the one the server wrote them in, or a name is cut or the write stops half-way. HFS
  // knows no UTF-8 in mkisofs; mkisofs then takes the locale's.
  bool charsetNamed = false;
  for (const String& word : args) charsetNamed = charsetNamed || word.equals("-input-charset");
  if (o.joliet && !charsetNamed && !(o.hfs && job.utf8Names)) {
    add("-input-charset");
    add(job.utf8Names ? "utf-8" : "iso8859-1");
  }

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
  if (o.rockRidge) {
    add("-rational-rock");
    // Relocated directories come back in place through Rock Ridge, but the emptied
    // "rr_moved" stays behind in the tree every reader shows: a directory the source lacks.
    // Deep directories are packed where they stand instead (readers take that as it is).
    std::set<std::string> visited;
    bool deep = holdsTooDeepDirectory(job.trackDir.str(), 0, visited);
    if (!deep && !job.defaultFilesDir.empty() && File(job.defaultFilesDir).exists()) {
      deep = holdsTooDeepDirectory(File(job.defaultFilesDir).getPath().str(), 0, visited);
    }
    if (deep) add("-D");
  }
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
  if (sessionStart(job) > 0) {
    add("-C");
    add(formatLimitedF(64, "%d,%d", job.lastSessionStart, job.nextWritableAddress));
    if (!o.blankTOC && !o.hideContents) {
      add("-M");
      add(job.writerAddress);
    }
  }
  File defaults(job.defaultFilesDir);
  if (!job.defaultFilesDir.empty() && defaults.exists()) add(defaults.getPath());
  add(".");
  return args;
}

void IsoImage::checkLinks(const MkisofsJob& job) {
  std::vector<std::string> roots;
  for (const String& root : job.allowedRoots) {
    std::optional<std::string> real = File(root).realPath();
    if (real) roots.push_back(*real);
  }
  LinkWalk(roots).walk(job.trackDir.str(), "");
}

String IsoImage::inputCharset(const MkisofsJob& job) {
  std::vector<String> args = arguments(job);
  String charset;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i].equals("-input-charset")) charset = args[i + 1];
  }
  return charset;
}

void IsoImage::checkJolietNames(const MkisofsJob& job, Omissions& omissions) {
  if (!job.options.joliet) return;
  const String charset = inputCharset(job);
  if (charset.empty()) return;
  NameConverter converter(charset);
  std::set<std::string> visited;
  std::function<void(const std::string&, const std::string&)> walk =
      [&](const std::string& dir, const std::string& shown) {
        std::optional<std::string> real = File(dir).realPath();
        if (!real || !visited.insert(*real).second) return;
        for (const std::string& name : sortedEntries(dir)) {
          std::string path = dir + "/" + name;
          std::string below = shown.empty() ? name : shown + "/" + name;
          if (!converter.converts(name)) {
            omissions.add(below, (emptyString + "name not valid for Joliet in " + charset).c_str());
            continue;
          }
          struct stat st;
          if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) walk(path, below);
        }
      };
  walk(job.trackDir.str(), "");
}

void IsoImage::checkBootImage(const String& trackDir, const String& bootImage,
                              const String& defaultFilesDir) {
  // mkisofs follows links (`checkLinks` keeps them within the session and export dirs).
  auto isFile = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  if (isFile(trackDir.str() + "/" + bootImage.str())) return;
  if (!defaultFilesDir.empty() && isFile(defaultFilesDir.str() + "/" + bootImage.str())) return;
  throw Exception(emptyString + "boot image " + String(shownName(bootImage.str())) +
                  " is not in the session");
}

void IsoImage::addMkisofsArgs(Process& process, MkisofsJob& job) {
  if (job.options.medium == SessionOptions::kCD &&
      (job.lastSessionStart < 0 || job.nextWritableAddress < 0) && job.readMsinfo) {
    job.readMsinfo(job);
  }
  checkLinks(job);
  process.setOutputLog(job.childLog.c_str());
  for (const String& word : arguments(job)) process.addArg("%s", word.c_str());
  process.logArguments();
  bool separate = job.imageOnTheFly && job.options.medium != SessionOptions::kDVDplusRW;
  process.start(job.trackDir.c_str(), separate);
}

void IsoImage::scanLine(Log& log, const char* line, ImageSize& size, ImageProgress& progress) {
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
  if (std::strncmp(end, " extents written", 16) == 0) {
    size.kbytes = static_cast<int>(2 * number);
    log.log(
        3, emptyString + "mkisofs extentsWritten = " + static_cast<int>(2 * number / 1024) + " MB");
  }
  if (*end == ' ') {
    progress.hint(hints::kbytesWritten(2 * number));
  } else if (*end == '.') {
    float percent;
    if (std::sscanf(line, "%f", &percent) == 1) {
      percent = toolPercent(percent);
      progress.hint(hints::percentDone(percent));
      progress.writerPercent(static_cast<int>(percent));
    }
  }
}

ImageSize IsoImage::run_mkisofs(Log& log, MkisofsJob& job, ImageProgress& progress,
                                int timeoutSeconds) {
  progress.writerPercent(0);
  progress.writerState(DriveState::CreatingImage);
  // This function's records keep the interpreter's name for it, "Server::run_mkisofs".
  log.log(2, emptyString + "Server::run_mkisofs " + job.trackDir);

  // On the fly the image of this run goes to /dev/null: mkisofs does all its work but the
  // write to the disc, so whatever it refuses only while writing (a boot image it cannot
  // use, a file it cannot read) fails the job here, before the writer writes. A size
  // measurement alone ("-print-size") reads no file and never gets that far.
  MkisofsJob run = job;
  if (job.imageOnTheFly) {
    run.imageOnTheFly = false;
    run.imageFile = kNoImageFile;
  }
  Process mkisofs(log, run.mkisofsPath.c_str());
  addMkisofsArgs(mkisofs, run);
  job.lastSessionStart = run.lastSessionStart;
  job.nextWritableAddress = run.nextWritableAddress;

  ImageSize size;
  Omissions omissions(job.trackDir);
  String lastMessage;
  try {
    while (const char* line = mkisofs.readLine(timeoutSeconds)) {
      scanLine(log, line, size, progress);
      omissions.scan(line);
      const char* first = line;
      while (*first == ' ') ++first;
      if (*first != '\0' && (*first < '0' || *first > '9')) lastMessage = line;
    }
  } catch (const Exception& e) {
    log.log(2, emptyString + "Server::run_mkisofs: " + e.message);
    mkisofs.terminate();
    throw Exception("mkisofs timeout");
  }
  if (mkisofs.getResult() != 0) {
    // A name it cannot write for Joliet stops it ("invalid Joliet extension"): the name is
    // told. Otherwise the reason is its last message before it gave up.
    Omissions names(job.trackDir);
    checkJolietNames(job, names);
    if (std::optional<String> failure = names.failure()) throw Exception("%s", failure->c_str());
    if (lastMessage.empty()) throw Exception("can't make CD-image");
    throw Exception("can't make CD-image: %s", shownName(lastMessage.str()).c_str());
  }
  if (job.imageOnTheFly && size.kbytes > 0) {
    // The session's sectors: mkisofs counts the extents from the disc's start, which a
    // further session ("-C") puts at the next writable address.
    size.sectors = size.kbytes / 2 - sessionStart(run);
  }
  // mkisofs went on without them; a disc that lacks uploaded files is no success.
  checkJolietNames(job, omissions);
  if (std::optional<String> failure = omissions.failure()) {
    log.log(2, emptyString + "Server::run_mkisofs: " + *failure);
    throw Exception("%s", failure->c_str());
  }
  return size;
}
