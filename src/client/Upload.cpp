/*
 * Plans what goes onto a disc and sends it to the server through a NativeClient. The Planner walks
 * the given paths, checks the names against what the disc can hold and yields UploadItems, each
 * directory ahead of its contents; uploadItems then sends them in that order. Files, audio tracks
 * and images share one exchange: a command line that announces a size, exactly that many bytes
 * from sendFile, then one reply checked by expectOk. An UploadWatch ties the client to the
 * progress display and the interrupt check while this runs. checkTrack looks at an audio file's
 * type and first bytes locally and sends nothing.
 */
#include "client/Upload.h"

#include "core/Utf8.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "client/NativeClient.h"
#include "client/Progress.h"
#include "client/ServerFailure.h"
#include "core/Exception.h"
#include "core/FileIO.h"

namespace fs = std::filesystem;

namespace {

// The bytes sent between two checks for an interrupt and two updates of the progress.
constexpr size_t kPiece = 1 << 20;

// Trailing slashes go first, because filename() of a path that ends in one is empty.
std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return fs::path(p).filename().string();
}

// A local file's bytes, announced as `item.size` and sent in pieces.
void sendFile(NativeClient& client, const UploadItem& item, uint64_t& done, Progress& progress,
              const std::function<bool()>& interrupted) {
  int fd = ::open(item.local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Exception::withReason(errno, "cannot read %s", item.local.c_str());
  std::string buf(kPiece, '\0');
  // The announced size rules, not the file's present one: of a file that has grown, only the first
  // item.size bytes are sent. An item of 3,000,000 bytes goes out as two pieces of 1,048,576 and
  // one of 902,848.
  uint64_t left = item.size;
  bool shrank = false;
  try {
    while (left > 0) {
      if (interrupted && interrupted()) throw Exception(ErrorKind::Interrupted, "interrupted");
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
      // After the first short read the file is not read again; the rest is sent as zeros.
      ssize_t n = shrank ? 0 : ::read(fd, buf.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The file is shorter than announced: pad, so the server reads what it was told.
        shrank = true;
        std::fill(buf.begin(), buf.begin() + static_cast<long>(want), '\0');
        n = static_cast<ssize_t>(want);
      }
      client.sendBytes(std::string_view(buf.data(), static_cast<size_t>(n)));
      left -= static_cast<uint64_t>(n);
      done += static_cast<uint64_t>(n);
      progress.uploaded(done);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (shrank) {
    // The server still answers the padded file. Its reply is taken off the connection here, so
    // that it is not mistaken for the answer to a later command.
    client.readReply();
    throw Exception("%s changed while it was sent", item.local.c_str());
  }
}

// For the time of an upload, the client's lines go to the progress display and a pause the
// server announces has no time-out; an interrupt ends the wait in a pause as between pieces.
class UploadWatch {
 public:
  // The handlers hold references to `progress` and `interrupted`, so both must outlive the watch.
  UploadWatch(NativeClient& client, Progress& progress, const std::function<bool()>& interrupted)
      : client_(client) {
    client.setLineHandler([&progress](const std::string& line) { progress.serverLine(line); });
    client.setUntimed([&progress] { return progress.paused(); });
    client.setWaitHook([&interrupted] {
      if (interrupted && interrupted()) throw Exception(ErrorKind::Interrupted, "interrupted");
    });
  }
  // Runs when an upload throws as well, so the client keeps no handler that refers to objects
  // already gone.
  ~UploadWatch() {
    client_.setLineHandler(nullptr);
    client_.setUntimed(nullptr);
    client_.setWaitHook(nullptr);
  }
  // A copy would clear the client's handlers when it is destroyed, while the first watch still
  // needs them.
  UploadWatch(const UploadWatch&) = delete;
  UploadWatch& operator=(const UploadWatch&) = delete;

 private:
  NativeClient& client_;
};

void expectOk(const Reply& reply, const std::string& what) {
  if (reply.ok) return;
  // A session that is too big gets a kind of its own, so that a caller can tell it from other
  // refusals without reading the text.
  const ErrorKind kind = readServerFailure(reply.text).failure == ServerFailure::SessionTooBig
                             ? ErrorKind::OverQuota
                             : ErrorKind::Other;
  Exception e(kind, "%s: %s", what.c_str(), reply.text.c_str());
  e.context = String(what);
  throw e;
}

// The permission bits without a leading zero, such as "644"; the mask keeps it to three digits at
// most.
std::string octal(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(mode & 0777));
  return buf;
}

}  // namespace

namespace {

// The code of the well-formed UTF-8 sequence at `s[i]` and its length (2 to 4 bytes), or a
// length of 0 for a byte that stands alone; the server reads names the same way.
size_t utf8At(const std::string& s, size_t i, unsigned& code) {
  uint32_t c = 0;
  const size_t length = utf8Sequence(std::string_view(s).substr(i), c);
  code = c;
  return length;
}

// The characters of `name` as the server reads them: UTF-8 sequences as their codes, other
// bytes as Latin-1.
std::vector<unsigned> codesOf(const std::string& name) {
  // A lone byte 0xE4 and the UTF-8 pair C3 A4 both give 228, so two local names that differ in
  // bytes can be the same name here.
  std::vector<unsigned> codes;
  for (size_t i = 0; i < name.size();) {
    unsigned code = 0;
    const size_t length = utf8At(name, i, code);
    codes.push_back(length > 0 ? code : static_cast<unsigned char>(name[i]));
    i += length > 0 ? length : 1;
  }
  return codes;
}

// The first `kJolietLength` UTF-16 units of a name, as mkisofs cuts a Joliet name.
std::string jolietName(const std::string& name) {
  std::string out;
  size_t units = 0;
  for (unsigned code : codesOf(name)) {
    // A code above 0xFFFF takes a surrogate pair, two units. If only one unit is left, the
    // character is dropped whole rather than split.
    units += code > 0xFFFF ? 2 : 1;
    if (units > kJolietLength) break;
    appendUtf8(out, code);
  }
  return out;
}

// Compares whole path components: "/a/bc" is not within "/a/b", as the character after the root
// must be a slash. The root "/" ends in that slash already and so is handled first. Both paths
// must be resolved, or a link or a ".." would mislead it.
bool isWithin(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// Returns an empty string when the path cannot be resolved. realpath allocates the buffer itself,
// and it must be freed here.
std::string realPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::string();
  std::string out = real;
  std::free(real);
  return out;
}

std::string linkText(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink writes no closing NUL, so the length has to come from its result.
  return n < 0 ? std::string("?") : std::string(buf, static_cast<size_t>(n));
}

// Counts names, not slashes: "a/b/c" is 3 deep.
size_t depthOf(const std::string& name) {
  return static_cast<size_t>(std::count(name.begin(), name.end(), '/')) + 1;
}

// Walks the trees of one upload.
class Planner {
 public:
  // Keeps references to both arguments, which must live as long as the planner.
  Planner(const PlanOptions& options, const std::function<void(const std::string&)>& warn)
      : options_(options), warn_(warn) {}

  // Can be called for several paths; the names seen so far carry over from one to the next. stat
  // follows links, so a link given by the user is taken as what it leads to.
  void addPath(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      throw Exception::withReason(errno, "cannot read %s", path.c_str());
    }
    if (S_ISREG(st.st_mode)) {
      add(path, baseName(path), st);
      return;
    }
    if (!S_ISDIR(st.st_mode)) throw Exception("%s is neither a file nor a directory", path.c_str());
    root_ = realPath(path);
    ancestors_.assign(1, {st.st_dev, st.st_ino});
    // The empty prefix puts the directory's contents at the top of the disc; the directory itself
    // becomes no item. A single file goes there under its base name.
    walk(path, "");
  }

  // Reports the names that lie too deep only now, when all paths are walked, so that the message
  // can count them. Moves the items out, so it is to be called once, after the last addPath.
  std::vector<UploadItem> finish() {
    // The files that would be lost name the fault best; a deep tree of empty directories
    // is named by its first directory.
    const std::vector<std::pair<std::string, size_t>>& lost =
        tooDeepFiles_.empty() ? tooDeepDirs_ : tooDeepFiles_;
    if (!lost.empty()) {
      const size_t more = lost.size() - 1;
      // The word goes with the number of further entries, not with the total: for two lost files
      // it is "and 1 more file".
      const char* kind = &lost == &tooDeepFiles_ ? (more == 1 ? "file" : "files")
                                                  : (more == 1 ? "directory" : "directories");
      throw Exception(
          "%s lies %zu names deep, and a disc without Rock Ridge (--iso9660-only) holds %d: "
          "it%s would be left out; burn without --iso9660-only to keep %s",
          lost.front().first.c_str(), lost.front().second, kPlainDepth,
          more == 0 ? "" : (" and " + std::to_string(more) + " more " + kind).c_str(),
          more == 0 ? "it" : "them");
    }
    return std::move(items_);
  }

 private:
  // Reads all names and closes the directory before going deeper, so the number of open
  // directories does not grow with the depth of the tree.
  void walk(const std::string& dir, const std::string& prefix) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) throw Exception::withReason(errno, "cannot read %s", dir.c_str());
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.push_back(e->d_name);
      }
    }
    ::closedir(d);
    // readdir promises no order; sorting gives the same plan for the same tree.
    std::sort(names.begin(), names.end());
    for (const std::string& entry : names) {
      const std::string local = dir + "/" + entry;
      const std::string name = prefix.empty() ? entry : prefix + "/" + entry;
      struct stat st;
      // lstat shows the link itself. For a link, the stat below then replaces `st` with the data
      // of its target, so the code further down treats it as a plain file or directory.
      if (::lstat(local.c_str(), &st) != 0) {
        throw Exception::withReason(errno, "cannot read %s", local.c_str());
      }
      if (S_ISLNK(st.st_mode)) {
        const std::string target = linkText(local);
        if (::stat(local.c_str(), &st) != 0) {
          warn_("left out " + local + ": a dangling link (to " + target + ", which " +
                (errno == ELOOP ? "leads round in circles" : "is not there") + ")");
          continue;
        }
        // Both sides are resolved paths, so a link is judged by where it ends, not by how it is
        // written.
        if (!options_.followOutside && !isWithin(realPath(local), root_)) {
          warn_("left out " + local + ": a link that leads out of the tree (to " + target +
                "); --follow-outside burns what it leads to");
          continue;
        }
      }
      if (S_ISREG(st.st_mode)) {
        add(local, name, st);
      } else if (S_ISDIR(st.st_mode)) {
        // Device and inode identify a directory whatever path led to it. Only the directories
        // above this one are compared: one that is reached twice side by side is burnt twice, but
        // one that contains itself would have no end.
        const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
        if (std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end()) {
          warn_("left out " + local + ": a link to a directory that holds it (to " +
                linkText(local) + "), which would repeat for ever");
          continue;
        }
        // Added before its contents, so that uploadItems sends the mkdir ahead of the files
        // inside.
        add(local, name, st);
        ancestors_.push_back(id);
        walk(local, name);
        ancestors_.pop_back();
      } else {
        warn_("left out " + local + ": neither a file nor a directory");
      }
    }
  }

  void add(const std::string& local, const std::string& name, const struct stat& st) {
    const bool directory = S_ISDIR(st.st_mode);
    const std::string disc = nameOnDisc(name, options_.utf8);
    // The key is the name on the disc, since different local names can become one there: without
    // utf8, two names of one character above U+00FF each both become "_".
    auto [it, fresh] = seen_.emplace(disc, Seen{local, directory});
    if (!fresh) {
      // The first directory stays, with its mode and time; the files of both trees land in it.
      if (directory && it->second.directory) return;  // two trees share a directory
      throw Exception("%s and %s both become %s on the disc", it->second.local.c_str(),
                      local.c_str(), disc.c_str());
    }
    if (options_.joliet) checkJoliet(local, disc);
    // The entry is only noted, and finish throws for it. The walk goes on, so that files further
    // down are found as well.
    if (!options_.rockRidge && depthOf(name) > static_cast<size_t>(kPlainDepth)) {
      (directory ? tooDeepDirs_ : tooDeepFiles_).emplace_back(local, depthOf(name));
      return;
    }
    UploadItem item;
    item.local = local;
    item.name = name;
    item.directory = directory;
    // Zero for a directory, so that sums over the items count file contents alone. For a file this
    // is the size that sendFile later keeps to.
    item.size = directory ? 0 : static_cast<uint64_t>(st.st_size);
    item.mode = st.st_mode & 0777;
    item.mtime = st.st_mtime;
    items_.push_back(std::move(item));
  }

  // Two long names of one directory that begin alike are one Joliet name.
  void checkJoliet(const std::string& local, const std::string& disc) {
    const size_t slash = disc.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : disc.substr(0, slash);
    const std::string last = slash == std::string::npos ? disc : disc.substr(slash + 1);
    const std::string cut = jolietName(last);
    // Nothing was cut off, so there is nothing to record.
    if (cut.size() == last.size()) return;
    // The parent is part of the key, because names that are cut alike clash only within one
    // directory.
    auto [it, fresh] = joliet_.emplace(parent + "/" + cut, local);
    if (!fresh) {
      throw Exception(
          "%s and %s both become %s in the disc's Joliet names, which hold %zu characters; "
          "shorten one of them, or burn with --iso9660-only",
          it->second.c_str(), local.c_str(), cut.c_str(), kJolietLength);
    }
  }

  struct Seen {
    std::string local;
    bool directory;
  };
  const PlanOptions& options_;
  const std::function<void(const std::string&)>& warn_;
  std::vector<UploadItem> items_;
  // Name on the disc to the first local path that took it, over all paths given.
  std::map<std::string, Seen> seen_;
  // Parent and cut Joliet name to the local path that took it first.
  std::map<std::string, std::string> joliet_;
  // The resolved path of the directory now being walked, against which links are judged.
  std::string root_;
  // A stack of the directories from the root down to the one being walked; walk pushes before it
  // descends and pops afterwards.
  std::vector<std::pair<dev_t, ino_t>> ancestors_;
  // What a plain disc would lose, with the depth of each in names.
  std::vector<std::pair<std::string, size_t>> tooDeepFiles_;
  std::vector<std::pair<std::string, size_t>> tooDeepDirs_;
};

}  // namespace

// Makes a name fit for one field of a command line, where blanks separate the fields and a newline
// ends the line. Printable ASCII except "%" stays, a UTF-8 character becomes "%uXXXX" and any
// other byte "%XX": a blank gives "%20", "ä" in UTF-8 "%u00E4", and a lone byte 0xE4 "%E4".
std::string encodeName(const std::string& name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const unsigned c = static_cast<unsigned char>(name[i]);
    if (c > 32 && c < 127 && c != '%') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    unsigned code = 0;
    const size_t length = utf8At(name, i, code);
    if (length == 0) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    char buf[16];
    if (code > 0xFFFF) {
      // Written as a UTF-16 surrogate pair: U+1F600 leaves 0xF600 after the subtraction, whose
      // upper and lower ten bits give "%uD83D%uDE00".
      std::snprintf(buf, sizeof buf, "%%u%04X%%u%04X", 0xD800 + ((code - 0x10000) >> 10),
                    0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      std::snprintf(buf, sizeof buf, "%%u%04X", code);
    }
    out += buf;
    i += length;
  }
  return out;
}

// With `utf8`, lone Latin-1 bytes become UTF-8 too. Without it each character becomes one byte:
// "ä" is the byte E4, and the euro sign, U+20AC, which has no place in Latin-1, is "_". Slashes
// stay, so whole paths can be given.
std::string nameOnDisc(const std::string& name, bool utf8) {
  std::string out;
  for (unsigned code : codesOf(name)) {
    if (code == 0) {
      out += '_';
    } else if (code < 128) {
      out += static_cast<char>(code);
    } else if (utf8) {
      appendUtf8(out, code);
    } else if (code <= 255) {
      out += static_cast<char>(code);
    } else {
      out += '_';
    }
  }
  return out;
}

std::vector<UploadItem> planUpload(const std::vector<std::string>& paths,
                                   const PlanOptions& options,
                                   const std::function<void(const std::string&)>& warn) {
  // One planner for all paths, so that names which clash between two of them are found before
  // anything is sent.
  Planner planner(options, warn);
  for (const std::string& path : paths) planner.addPath(path);
  return planner.finish();
}

uint64_t uploadBytes(const std::vector<UploadItem>& items) {
  uint64_t total = 0;
  for (const UploadItem& item : items) total += item.size;
  return total;
}

void uploadItems(NativeClient& client, const std::vector<UploadItem>& items, Progress& progress,
                 const std::function<bool()>& interrupted) {
  uint64_t total = 0;
  int files = 0;
  for (const UploadItem& item : items) {
    total += item.size;
    if (!item.directory) ++files;
  }
  progress.uploadStarted(total, files);
  UploadWatch watch(client, progress, interrupted);
  uint64_t done = 0;
  for (const UploadItem& item : items) {
    // Needed besides the check in sendFile, whose loop does not run for an empty file and which is
    // not called for directories.
    if (interrupted && interrupted()) throw Exception(ErrorKind::Interrupted, "interrupted");
    const std::string name = encodeName(item.name);
    const std::string mtime = std::to_string(static_cast<long long>(item.mtime));
    if (item.directory) {
      expectOk(client.command("mkdir " + name + " " + octal(item.mode) + " " + mtime), item.name);
      continue;
    }
    // The contents follow at once; the reply is read only after the last byte.
    client.sendBytes("putFile " + name + " " + std::to_string(item.size) + " " +
                     octal(item.mode) + " " + mtime + "\n");
    sendFile(client, item, done, progress, interrupted);
    expectOk(client.readReply(), item.name);
  }
  // Reports the end even when no file had any bytes to send.
  progress.uploaded(done);
}

// Goes by the extension alone, in any case: "a.WAV" gives "wav". The result is also the type word
// in the putTrack command.
std::string trackType(const std::string& local) {
  const std::string extension = fs::path(local).extension().string();
  for (const char* type : {"wav", "mp3", "ogg"}) {
    if (::strcasecmp(extension.c_str(), (std::string(".") + type).c_str()) == 0) return type;
  }
  throw Exception("%s: not a WAV, MP3 or Ogg Vorbis file (by its name)", local.c_str());
}

namespace {

// Starts at the last byte, which is the most significant: 44 AC 00 00 gives 0xAC44, or 44100. The
// caller must make sure that all the bytes are there.
uint32_t littleEndian(const std::string& data, size_t at, int bytes) {
  uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(data[at + static_cast<size_t>(i)]);
  }
  return value;
}

}  // namespace

void checkTrack(const std::string& local) {
  struct stat st;
  if (::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw Exception(
        "%s is a directory: kiln audio takes audio files (WAV, MP3 or Ogg Vorbis), one "
        "track each; name them, such as %s/*.wav",
        local.c_str(), local.c_str());
  }
  const std::string type = trackType(local);
  constexpr size_t kLook = 1 << 20;
  const std::string data = readFileStart(local, kLook);
  if (type == "wav") {
    // "RIFF" takes bytes 0 to 3 and "WAVE" bytes 8 to 11, with a size field between them, so 12
    // bytes are needed.
    if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0) {
      throw Exception("%s is not a WAV file (no RIFF/WAVE header)", local.c_str());
    }
  } else if (type == "mp3") {
    size_t at = 0;
    // An ID3v2 tag (pictures and all) comes before the first frame; its size is in 7-bit bytes.
    if (data.size() >= 10 && data.compare(0, 3, "ID3") == 0) {
      at = 10;
      // Each size byte carries seven bits, the first the highest: 00 00 02 01 is 2 * 128 + 1 =
      // 257, and with the 10 bytes of the tag's header the search starts at 267.
      for (int i = 6; i < 10; ++i) at += static_cast<size_t>(data[static_cast<size_t>(i)] & 0x7F) << (7 * (9 - i));
    }
    bool frame = false;
    for (; at + 2 < data.size() && !frame; ++at) {
      const auto b = [&](size_t k) { return static_cast<unsigned char>(data[at + k]); };
      // Twelve set bits mark a frame. A third byte from 0xF0 up would hold the bit rate index 15,
      // which MPEG audio does not allow; testing it sorts out some chance matches.
      frame = b(0) == 0xFF && b(1) > 0xEF && b(2) < 0xF0;
    }
    if (!frame && data.size() == kLook) return;  // a tag larger than we look at: the server decides
    if (!frame) throw Exception("%s is not an MP3 file (no MPEG audio frame)", local.c_str());
  } else {
    // Behind the seven bytes of the marker come the version (4 bytes), the channels (1) and the
    // sample rate (4), the 9 bytes asked for below.
    const size_t at = data.find(std::string("\x01vorbis", 7));
    if (at == std::string::npos || at + 7 + 9 > data.size()) {
      throw Exception("%s is not an Ogg Vorbis file (no Vorbis identification header)",
                      local.c_str());
    }
    const uint32_t version = littleEndian(data, at + 7, 4);
    const unsigned channels = static_cast<unsigned char>(data[at + 11]);
    const uint32_t rate = littleEndian(data, at + 12, 4);
    if (version != 0) {
      throw Exception("%s: unknown Vorbis version %u", local.c_str(), static_cast<unsigned>(version));
    }
    if (rate != 44100 || channels != 2) {
      throw Exception(
          "%s is %u Hz with %u channel%s, and the server takes Ogg Vorbis tracks only as "
          "44.1 kHz stereo: convert it to that first",
          local.c_str(), static_cast<unsigned>(rate), channels, channels == 1 ? "" : "s");
    }
  }
}

void uploadTracks(NativeClient& client, const std::vector<std::string>& locals,
                  Progress& progress, const std::function<bool()>& interrupted) {
  std::vector<UploadItem> tracks;
  uint64_t total = 0;
  // All files are looked at before the first command goes out, so a missing one stops the upload
  // before it has begun, and the progress display knows the total.
  for (const std::string& local : locals) {
    struct stat st;
    if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      throw Exception("cannot read %s: %s", local.c_str(),
                      errno != 0 ? std::strerror(errno) : "not a file");
    }
    UploadItem item;
    item.local = local;
    item.size = static_cast<uint64_t>(st.st_size);
    total += item.size;
    tracks.push_back(item);
  }
  progress.uploadStarted(total, static_cast<int>(tracks.size()));
  UploadWatch watch(client, progress, interrupted);
  uint64_t done = 0;
  for (const UploadItem& item : tracks) {
    client.sendBytes("putTrack " + trackType(item.local) + " " + std::to_string(item.size) + "\n");
    sendFile(client, item, done, progress, interrupted);
    expectOk(client.readReply(), item.local);
  }
  progress.uploaded(done);
}

// The image goes as a single track of type "iso". The caller gives the size, and sendFile sends
// exactly that many bytes.
void uploadImage(NativeClient& client, const std::string& local, uint64_t size, Progress& progress,
                 const std::function<bool()>& interrupted) {
  UploadItem item;
  item.local = local;
  item.size = size;
  progress.uploadStarted(size, 1);
  UploadWatch watch(client, progress, interrupted);
  uint64_t done = 0;
  client.sendBytes("putTrack iso " + std::to_string(size) + "\n");
  sendFile(client, item, done, progress, interrupted);
  expectOk(client.readReply(), local);
  progress.uploaded(done);
}
