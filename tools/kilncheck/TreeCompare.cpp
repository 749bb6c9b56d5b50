/*
 * Compares a source directory with the file system of a disc and reports what differs. run() makes
 * sure the disc's root can be listed and sizes the two buffers that the file comparisons share.
 * compareDirectory() then recurses: it lists both sides, pairs their entries through match() and
 * hands pairs of files to compareFile(). Disc entries left without a partner go to writtenNow(),
 * which decides whether they are reported. Once the root has been listed, a paired directory or
 * file that cannot be read becomes a difference in the report and the walk goes on.
 */
#include "TreeCompare.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "IsoName.h"

namespace {

// The most that one disc read asks for and also the size of both buffers, so a full read fits into
// either.
constexpr size_t kChunk = 1024 * 1024;
constexpr int kMaxDepth = 64;

// Reads errno at the moment of the call, so it belongs straight after the call that failed.
std::string errnoText() { return std::strerror(errno); }

constexpr size_t kJolietLength = 64;

/// The first `count` characters of UTF-8 `text`.
std::string firstCharacters(const std::string& text, size_t count) {
  size_t chars = 0;
  // With count 1 and the text "äb" (3 bytes), byte 0 raises chars to 1, byte 1 continues the "ä"
  // and is passed over, and byte 2 finds chars equal to count, so the first 2 bytes are returned.
  for (size_t i = 0; i < text.size(); ++i) {
    // A byte that does not continue a sequence starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == count) return text.substr(0, i);
  }
  return text;
}

// Returns -1 for equal ranges; compareFile() calls it only after memcmp() has found a difference,
// so it gets a real index.
int64_t firstDifference(const char* a, const char* b, int64_t length) {
  for (int64_t i = 0; i < length; ++i) {
    if (a[i] != b[i]) return i;
  }
  return -1;
}

}  // namespace

bool TreeCompare::run(const std::string& sourceDir, std::string& error) {
  // The probe listing is thrown away. It separates a disc that cannot be read at all, which fails
  // the run, from a bad directory further down, which is only reported.
  std::vector<IsoEntry> probe;
  if (!volume_.list(volume_.root(), probe, error)) return false;
  sourceBuffer_.resize(kChunk);
  discBuffer_.resize(kChunk);
  // The root is shown as an empty path, so that adding "/" and a name gives "/name"; messages
  // about the root itself put "/" in its place.
  compareDirectory(sourceDir, "", volume_.root());
  return true;
}

bool TreeCompare::listSource(const std::string& dir, const std::string& shown,
                             std::vector<SourceEntry>& entries) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    report_.difference(shown.empty() ? "/" : shown, "cannot read the source directory: " + errnoText());
    return false;
  }
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    SourceEntry entry;
    entry.name = e->d_name;
    std::string path = dir + "/" + entry.name;
    struct stat st;
    // stat() follows links, so a link is entered with the kind and size of what it leads to;
    // lstat() below notes the link itself. Both are kept because the disc may hold either form.
    if (::stat(path.c_str(), &st) != 0) {
      // A link that leads nowhere: mkisofs leaves it out, so it is not looked for.
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      entry.directory = true;
    } else if (S_ISREG(st.st_mode)) {
      entry.size = st.st_size;
    } else {
      continue;  // devices, pipes and sockets hold no data to compare
    }
    struct stat lst;
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      char target[4096];
      ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (n > 0) {
        entry.symlink = true;
        // readlink() does not end the text with a null byte, so the length must come from its
        // result.
        entry.target.assign(target, static_cast<size_t>(n));
      }
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  // readdir() promises no order. Sorting makes the order of the reports repeatable and decides in
  // match() which of two clashing names chooses first.
  std::sort(entries.begin(), entries.end(),
            [](const SourceEntry& a, const SourceEntry& b) { return a.name < b.name; });
  return true;
}

std::vector<int> TreeCompare::match(const std::vector<SourceEntry>& source,
                                    const std::vector<IsoEntry>& disc) {
  std::vector<int> pairs(source.size(), -1);
  // Each disc entry is given out once, so two source names that are cut to the same Joliet name
  // cannot both claim one entry. A source entry that finds none keeps -1 and is reported as
  // missing.
  std::vector<bool> taken(disc.size(), false);
  auto exact = [&](size_t i, const std::string& key) {
    for (size_t j = 0; j < disc.size(); ++j) {
      if (!taken[j] && disc[j].name == key) {
        pairs[i] = static_cast<int>(j);
        taken[j] = true;
        return;
      }
    }
  };
  if (volume_.naming() == Naming::kRockRidge) {
    for (size_t i = 0; i < source.size(); ++i) exact(i, source[i].name);
    return pairs;
  }
  if (volume_.naming() == Naming::kJoliet) {
    // mkisofs cuts Joliet names to 64 characters.
    for (size_t i = 0; i < source.size(); ++i) exact(i, firstCharacters(source[i].name, kJolietLength));
    return pairs;
  }
  // Plain ISO 9660: the names mkisofs made. Names that clash take the plain identifier in
  // the order mkisofs met them, the others a numbered form; an entry of the same kind and
  // size is preferred, so two clashing files are not paired crosswise.
  std::vector<std::string> keys;
  for (const SourceEntry& s : source) keys.push_back(IsoName::of(s.name, s.directory));
  auto fits = [&](size_t i, size_t j) {
    return disc[j].directory == source[i].directory &&
           (source[i].directory || disc[j].size() == source[i].size);
  };
  // Pass 0 gives out only entries that also agree in kind and size; pass 1 accepts the name alone,
  // so a file of the wrong size is reported for its size, not as missing. If files of 10 and 20
  // bytes share a key and the disc's plain entry has 20 bytes, its numbered one 10, pass 0 gives
  // the first file the numbered entry.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < source.size(); ++i) {
      if (pairs[i] >= 0) continue;
      for (size_t j = 0; j < disc.size(); ++j) {
        if (taken[j]) continue;
        bool named = disc[j].name == keys[i] || IsoName::isClashFormOf(disc[j].name, keys[i]);
        if (named && (pass == 1 || fits(i, j))) {
          pairs[i] = static_cast<int>(j);
          taken[j] = true;
          break;
        }
      }
    }
  }
  return pairs;
}

bool TreeCompare::writtenNow(const IsoEntry& entry, int depth, std::set<int64_t>& seen) {
  // mkisofs writes a session's directories ahead of its file data, and a later session
  // carries the earlier files over by their old addresses, which lie before its root.
  int64_t sessionData = volume_.root().firstBlock();
  // With the root at block 5000, a file at 4200 is an earlier session's and one at 5100 is new. An
  // empty file has no data whose address could date it, so it does not count as new.
  if (!entry.directory) return entry.size() > 0 && entry.firstBlock() >= sessionData;
  if (depth > kMaxDepth || !seen.insert(entry.firstBlock()).second) return false;
  std::vector<IsoEntry> inside;
  std::string ignored;
  if (!volume_.list(entry, inside, ignored)) return false;
  // An empty directory tells nothing of its age; it counts as new unless earlier sessions
  // may have left it.
  if (inside.empty()) return !volume_.mayHoldEarlierSessions();
  // One new entry is enough to make the directory new, and the search ends there.
  for (const IsoEntry& e : inside) {
    if (writtenNow(e, depth + 1, seen)) return true;
  }
  return false;
}

// `sourcePath` is the path to open, `shown` the path below the tree's root that the reports name.
void TreeCompare::compareDirectory(const std::string& sourcePath, const std::string& shown,
                                   const IsoEntry& discDir) {
  std::vector<SourceEntry> source;
  if (!listSource(sourcePath, shown, source)) return;
  std::vector<IsoEntry> disc;
  std::string error;
  if (!volume_.list(discDir, disc, error)) {
    report_.difference(shown.empty() ? "/" : shown, "cannot read the directory on the disc: " + error);
    return;
  }
  std::vector<int> pairs = match(source, disc);
  std::vector<bool> matched(disc.size(), false);
  for (size_t i = 0; i < source.size(); ++i) {
    const SourceEntry& s = source[i];
    std::string path = shown + "/" + s.name;
    if (pairs[i] < 0) {
      report_.difference(path, s.directory ? "directory missing on the disc" : "missing on the disc");
      continue;
    }
    const IsoEntry& d = disc[static_cast<size_t>(pairs[i])];
    matched[static_cast<size_t>(pairs[i])] = true;
    // Links come before the check of kinds: a link on the disc is compared by its target alone. A
    // source link that the disc holds as a file or directory passes on and is compared by what it
    // leads to.
    if (d.symlink) {
      if (!s.symlink) {
        report_.difference(path, "a symbolic link on the disc, not in the source");
      } else if (d.target != s.target) {
        report_.difference(path, "link points to " + d.target + " on the disc, to " + s.target +
                                     " in the source");
      }
      continue;
    }
    if (d.directory != s.directory) {
      report_.difference(path, d.directory ? "a directory on the disc, a file in the source"
                                           : "a file on the disc, a directory in the source");
      continue;
    }
    if (s.directory) {
      compareDirectory(sourcePath + "/" + s.name, path, d);
    } else {
      compareFile(sourcePath + "/" + s.name, path, s, d);
    }
  }
  for (size_t j = 0; j < disc.size(); ++j) {
    std::set<int64_t> seen;
    // Testing `matched` first spares the disc reads of writtenNow() for entries that have a
    // partner.
    if (matched[j] || !writtenNow(disc[j], 0, seen)) continue;
    // Where mkisofs keeps the directories it moved out of a tree deeper than eight levels.
    if (shown.empty() && disc[j].name == "rr_moved" && volume_.naming() == Naming::kRockRidge) continue;
    report_.difference(shown + "/" + disc[j].name, "on the disc but not in the source");
  }
}

void TreeCompare::compareFile(const std::string& sourcePath, const std::string& shown,
                              const SourceEntry& source, const IsoEntry& disc) {
  // Counted ahead of the checks, so a file of the wrong size or one that cannot be opened counts
  // too.
  report_.addFile();
  if (disc.size() != source.size) {
    report_.difference(shown, "size differs: " + std::to_string(disc.size()) +
                                  " bytes on the disc, " + std::to_string(source.size) +
                                  " in the source");
    return;
  }
  int fd = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report_.difference(shown, "cannot open the source file: " + errnoText());
    return;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  int64_t position = 0;  // bytes of the file compared so far
  // `done` counts within one extent and gives the disc address, while `position` runs on across
  // the extents for the messages. The source is read straight through, so the extents must come in
  // file order.
  for (const IsoEntry::Extent& extent : disc.extents) {
    int64_t done = 0;
    while (done < extent.bytes) {
      // An extent of 2500000 bytes is read as 1048576, 1048576 and 402848 bytes.
      int64_t want = std::min<int64_t>(static_cast<int64_t>(kChunk), extent.bytes - done);
      int64_t got = disc_.read(discBuffer_.data(), extent.block * Disc::kBlock + done, want);
      if (got < 0) {
        report_.difference(shown, "read error on the disc at byte " + std::to_string(position) +
                                      ": " + errnoText());
        ::close(fd);
        return;
      }
      int64_t have = 0;
      // read() may return less than asked, so it is repeated until the source has supplied as many
      // bytes as the disc did.
      while (have < got) {
        ssize_t n = ::read(fd, sourceBuffer_.data() + have, static_cast<size_t>(got - have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += n;
      }
      if (have < got) {
        report_.difference(shown, "the source file changed while it was compared");
        ::close(fd);
        return;
      }
      if (std::memcmp(discBuffer_.data(), sourceBuffer_.data(), static_cast<size_t>(got)) != 0) {
        int64_t at = firstDifference(discBuffer_.data(), sourceBuffer_.data(), got);
        report_.difference(shown, "contents differ at byte " + std::to_string(position + at));
        ::close(fd);
        return;
      }
      report_.addCompared(got);
      position += got;
      done += got;
      // A short read means the disc's data has ended. What did arrive is compared first, so
      // differing bytes are reported ahead of the early end. A read of 0 bytes also leaves here,
      // which keeps the loop from running forever.
      if (got < want) {
        report_.difference(shown, "the disc ends after " + std::to_string(position) + " of " +
                                      std::to_string(source.size) + " bytes");
        ::close(fd);
        return;
      }
    }
  }
  ::close(fd);
}
