/*
 * Checks an ISO 9660 disc or image against a manifest. The DiscReader constructor lets libisofs
 * import the directory tree and keeps only each file's path, size and byte ranges; readFiles and
 * hashStart then read through the reader's own descriptor and compute SHA-256 digests.
 * compareWithManifest sorts the results of readFiles into an outcome that outcomeText words, while
 * imageText words the digest from hashStart. sessionStart scans the raw blocks for volume
 * descriptors and returns a start block of the kind the constructor takes.
 */
#include "client/DiscCheck.h"

#include <fcntl.h>
#include <libisofs/libisofs.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "client/Visible.h"
#include "core/Exception.h"

namespace {

constexpr uint64_t kBlock = 2048;
// Large enough that a drive streams and the system's read-ahead keeps up; small enough to
// stay out of the way.
constexpr size_t kReadBytes = 4 << 20;

// libisofs is set up once for the process, and prints nothing of its own: kiln says what
// went wrong in its words.
void initLibrary() {
  // A function-local static is initialised once, even when threads arrive together. A failure is
  // kept as well, so every later call throws it again.
  static const int result = [] {
    const int r = iso_init();
    if (r >= 0) {
      char never[] = "NEVER";
      iso_set_msgs_severities(never, never, never);
    }
    return r;
  }();
  if (result < 0) throw Exception("cannot start libisofs: %s", iso_error_to_msg(result));
}

// Lets a unique_ptr drop the reference to the image on every way out of the constructor, a throw
// included.
struct ImageDeleter {
  void operator()(IsoImage* image) const { iso_image_unref(image); }
};

// Gives two lower-case digits a byte, the high half first: 0x4f becomes "4f". Digests are compared
// with the manifest's as plain text, so the case of the digits matters.
std::string hex(const unsigned char* digest, unsigned length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

// One file of the tree, with its pieces in the order of its contents. Their lengths add up to
// `size` only when the disc's records are whole; readFiles checks this before it hashes.
struct DiscReader::Extent {
  std::string path;
  uint64_t size = 0;
  /// Where its data lies, in bytes from the start of the disc, and how much of it.
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
};

namespace {

void collect(IsoDir* dir, const std::string& prefix, std::vector<DiscReader::Extent>& out);

}  // namespace

DiscReader::DiscReader(const std::string& path, uint32_t start) : path_(path) {
  initLibrary();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw Exception("cannot open %s: %s", path.c_str(), std::strerror(errno));
  // Seeking gives the length of a block device too, for which stat reports a size of 0. If the
  // seek fails, `end_` is 0 and each file with data counts as lying beyond the end.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  end_ = end > 0 ? static_cast<uint64_t>(end) : 0;
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);

  IsoDataSource* source = nullptr;
  int r = iso_data_source_new_from_file(path.c_str(), &source);
  if (r < 0) throw Exception("cannot open %s: %s", path.c_str(), iso_error_to_msg(r));
  IsoReadOpts* opts = nullptr;
  r = iso_read_opts_new(&opts, 0);
  if (r < 0) {
    iso_data_source_unref(source);
    throw Exception("cannot read %s: %s", path.c_str(), iso_error_to_msg(r));
  }
  // Counted in blocks of 2048 bytes, as sessionStart returns it; 0 leaves the library's default in
  // place.
  if (start != 0) iso_read_opts_set_start_block(opts, start);
  IsoImage* raw = nullptr;
  r = iso_image_new("disc", &raw);
  if (r < 0) {
    iso_read_opts_free(opts);
    iso_data_source_unref(source);
    throw Exception("cannot read %s: %s", path.c_str(), iso_error_to_msg(r));
  }
  std::unique_ptr<IsoImage, ImageDeleter> image(raw);
  IsoReadImageFeatures* features = nullptr;
  r = iso_image_import(image.get(), source, opts, &features);
  iso_read_opts_free(opts);
  iso_data_source_unref(source);  // the image holds its own reference
  if (r < 0) {
    ::close(fd_);
    fd_ = -1;
    throw Exception("%s holds no ISO 9660 file system that can be read: %s", path.c_str(),
                    iso_error_to_msg(r));
  }
  if (features != nullptr) iso_read_image_features_destroy(features);
  if (const char* id = iso_image_get_volume_id(image.get()); id != nullptr) volume_ = id;
  char *creation = nullptr, *modification = nullptr, *expiration = nullptr, *effective = nullptr;
  if (iso_image_get_pvd_times(image.get(), &creation, &modification, &expiration, &effective) >=
      0) {
    created_ = createdField(creation);
  }
  // Has to run while the image is alive. The extents copy what they need, so the image can go when
  // the constructor ends.
  collect(iso_image_get_root(image.get()), "", extents_);
  // On a disc a seek costs a great deal: the files are read in the order they lie.
  std::sort(extents_.begin(), extents_.end(), [](const Extent& a, const Extent& b) {
    // A file without pieces sorts as if it lay at byte 0. Files at the same place are ordered by
    // path, so the order does not depend on the directory walk.
    const uint64_t at = a.pieces.empty() ? 0 : a.pieces.front().first;
    const uint64_t bt = b.pieces.empty() ? 0 : b.pieces.front().first;
    return at != bt ? at < bt : a.path < b.path;
  });
}

DiscReader::~DiscReader() {
  if (fd_ >= 0) ::close(fd_);
}

size_t DiscReader::fileCount() const { return extents_.size(); }

// Adds up the recorded sizes, including those of files that cannot be read, so the progress of
// readFiles may end below this total.
uint64_t DiscReader::dataBytes() const {
  uint64_t bytes = 0;
  for (const Extent& e : extents_) bytes += e.size;
  return bytes;
}

// The end of a piece is exclusive: one at byte 40960 with 100 bytes covers 40960 to 41059.
bool DiscReader::holdsDataAt(uint64_t byte) const {
  return std::any_of(extents_.begin(), extents_.end(), [byte](const Extent& e) {
    return std::any_of(e.pieces.begin(), e.pieces.end(), [byte](const auto& p) {
      return byte >= p.first && byte < p.first + p.second;
    });
  });
}

namespace {

// Walks the tree depth first. `prefix` is empty at the root and ends in "/" below it, so paths
// have no leading slash: "RAW/" and "A.CSV" give "RAW/A.CSV". Links and special files are left
// out.
void collect(IsoDir* dir, const std::string& prefix, std::vector<DiscReader::Extent>& out) {
  IsoDirIter* iter = nullptr;
  if (iso_dir_get_children(dir, &iter) < 0) return;
  IsoNode* node = nullptr;
  while (iso_dir_iter_next(iter, &node) == 1) {
    const std::string path = prefix + iso_node_get_name(node);
    if (ISO_NODE_IS_DIR(node)) {
      collect(reinterpret_cast<IsoDir*>(node), path + "/", out);
    } else if (ISO_NODE_IS_FILE(node)) {
      IsoFile* file = reinterpret_cast<IsoFile*>(node);
      DiscReader::Extent e;
      e.path = path;
      e.size = static_cast<uint64_t>(iso_file_get_size(file));
      int count = 0;
      iso_file_section* sections = nullptr;
      // A result of 1 means the file came from the imported image and `sections` is filled. A
      // large file may have several sections, since the size of each is a 32-bit number.
      if (iso_file_get_old_image_sections(file, &count, &sections, 0) == 1) {
        uint64_t left = e.size;
        for (int i = 0; i < count && left > 0; ++i) {
          // Cuts the last section to what the file still lacks: a 3000-byte file in a 4096-byte
          // section gets a piece of 3000. When the sections fall short, the pieces do too, and
          // readFiles reports the file as not whole.
          const uint64_t bytes = std::min<uint64_t>(left, sections[i].size);
          // kBlock is 64 bits wide and makes the product so: block 3000000 lies at byte
          // 6144000000, which 32 bits cannot hold.
          e.pieces.emplace_back(sections[i].block * kBlock, bytes);
          left -= bytes;
        }
      }
      // The array belongs to the caller; freeing the null pointer of a failed call does nothing.
      std::free(sections);
      out.push_back(std::move(e));
    }
  }
  iso_dir_iter_free(iter);
}

}  // namespace

// Returns one entry for each extent, in the order of the disc. A file that fails is recorded with
// its problem and the rest are still read. `progress` gets the running total over all files.
std::vector<DiscFile> DiscReader::readFiles(const std::function<void(uint64_t)>& progress) {
  std::vector<DiscFile> files;
  files.reserve(extents_.size());
  std::unique_ptr<char[]> buffer(new char[kReadBytes]);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) throw Exception("cannot start SHA-256");
  uint64_t done = 0;
  for (const Extent& e : extents_) {
    DiscFile f;
    f.path = e.path;
    f.size = e.size;
    uint64_t held = 0;
    for (const auto& [at, bytes] : e.pieces) held += bytes;
    // A piece may end exactly at `end_`. With `end_` at 1000000, a piece of 2048 bytes at 999424
    // ends at 1001472 and makes the file Missing, even when its pieces are not whole either.
    const bool beyond = std::any_of(e.pieces.begin(), e.pieces.end(),
                                    [&](const auto& p) { return p.first + p.second > end_; });
    if (held != e.size || beyond) {
      f.state = beyond ? DiscFile::State::Missing : DiscFile::State::Unreadable;
      f.problem = beyond ? "its data lies beyond the end of the disc" : "its data is not whole";
      files.push_back(std::move(f));
      continue;
    }
    // Starts the shared context afresh for this file. An empty file has no pieces, passes the
    // check above and gets the digest of no bytes.
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    for (const auto& [at, bytes] : e.pieces) {
      uint64_t offset = 0;
      // The `break` below leaves only this loop; the test of the state keeps the remaining pieces
      // from being read after a failure.
      while (offset < bytes && f.state == DiscFile::State::Read) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(bytes - offset, kReadBytes));
        // A short read is no error: the loop goes on from the new offset until the piece is
        // complete.
        const ssize_t n = ::pread(fd_, buffer.get(), want, static_cast<off_t>(at + offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          f.state = DiscFile::State::Unreadable;
          f.problem = n < 0 ? std::strerror(errno) : "the disc ended early";
          break;
        }
        EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
        done += static_cast<uint64_t>(n);
        if (progress) progress(done);
      }
    }
    // A file that failed keeps an empty digest, so a partial one never reaches the comparison.
    if (f.state == DiscFile::State::Read) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned length = 0;
      EVP_DigestFinal_ex(ctx.get(), digest, &length);
      f.sha256 = hex(digest, length);
    }
    files.push_back(std::move(f));
  }
  return files;
}

namespace {

// A primary volume descriptor: its volume name and creation time, the bytes that tell one
// session from another.
struct Descriptor {
  std::string identity;
};

std::optional<Descriptor> descriptorIn(const unsigned char* block) {
  // Seven bytes: descriptor type 1, "CD001" and version 1. The literal is split because the
  // characters after \x01 are hexadecimal digits too and would become part of the escape.
  if (std::memcmp(block,
                  "\x01"
                  "CD001\x01",
                  7) != 0)
    return std::nullopt;
  Descriptor d;
  // The volume name takes 32 bytes at offset 40, the creation time 17 bytes at offset 813, so
  // `block` must hold at least 830 bytes.
  d.identity.assign(reinterpret_cast<const char*>(block) + 40, 32);
  d.identity.append(reinterpret_cast<const char*>(block) + 813, 17);
  return d;
}

}  // namespace

// Counts sessions from 1 and returns the block where the wanted one starts. A session's primary
// descriptor lies 16 blocks after its start, so one found at block 5016 means a session that
// starts at block 5000.
uint32_t sessionStart(const std::string& path, int number) {
  const DiscReader presented(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Exception("cannot open %s: %s", path.c_str(), std::strerror(errno));
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadBytes]);
  std::optional<Descriptor> first;
  std::vector<std::pair<uint32_t, Descriptor>> later;  // start block, descriptor
  uint64_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.get(), kReadBytes, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (size_t at = 0; at + kBlock <= static_cast<size_t>(n); at += kBlock) {
      const uint64_t block = (offset + at) / kBlock;
      std::optional<Descriptor> d = descriptorIn(buffer.get() + at);
      // ISO 9660 leaves the first 16 blocks to the system. Skipping them also keeps `block - 16`
      // from wrapping around.
      if (!d || block < 16) continue;
      // Block 16 belongs to the start of the disc. For a later descriptor the start it implies is
      // tested, not its own place: for block 5016 that is byte 10240000, where an image stored as
      // a file would begin.
      if (block == 16) {
        first = d;
      } else if (!presented.holdsDataAt((block - 16) * kBlock)) {
        // A descriptor inside a file's data is an image stored on the disc as a file.
        later.emplace_back(static_cast<uint32_t>(block - 16), *d);
      }
    }
    offset += static_cast<uint64_t>(n);
  }
  ::close(fd);
  if (!first) throw Exception("%s holds no ISO 9660 volume descriptor", path.c_str());
  const int sessions = 1 + static_cast<int>(later.size());
  if (number < 1 || number > sessions) {
    throw Exception("%s holds %d session%s, not a session %d", path.c_str(), sessions,
                    sessions == 1 ? "" : "s", number);
  }
  // `later` is in ascending order because the scan only moves forward, and it begins with session
  // 2, hence the 2 taken off. The range check above keeps the index valid.
  if (number > 1) return later[static_cast<size_t>(number - 2)].first;
  // Matters only for session 1. With a single session `later` is empty and the start is block 0.
  if (!later.empty() && later.back().second.identity == first->identity) {
    throw Exception(
        "the first session of %s cannot be read by itself: the image starts with the volume "
        "descriptors of its last session (so that every reader shows all of its files), and "
        "the first session's own are no longer on it",
        path.c_str());
  }
  return 0;
}

// Hashes exactly the first `bytes` bytes, so whatever follows the image on the disc does not
// count. An empty result means the disc is too short; a read error throws instead. For 0 bytes the
// result is the digest of no bytes, not an empty string.
std::string DiscReader::hashStart(uint64_t bytes, const std::function<void(uint64_t)>& progress) {
  if (bytes > end_) return "";
  std::unique_ptr<char[]> buffer(new char[kReadBytes]);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) throw Exception("cannot start SHA-256");
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (uint64_t offset = 0; offset < bytes;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(bytes - offset, kReadBytes));
    const ssize_t n = ::pread(fd_, buffer.get(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Exception("cannot read %s: %s", path_.c_str(), std::strerror(errno));
    if (n == 0) return "";
    EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
    if (progress) progress(offset);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return hex(digest, length);
}

// Takes an empty `sha256`, as hashStart returns it, to mean that the disc is too short.
// `discBytes` is used only then: "the disc holds 800000 of its 1000000 bytes".
std::string imageText(const ManifestItem& image, const std::string& sha256, uint64_t discBytes) {
  const std::string size = std::to_string(image.size) + " bytes";
  if (sha256.empty()) {
    return "image: missing: the disc holds " + std::to_string(discBytes) + " of its " + size + "\n";
  }
  return std::string("image: ") + (sha256 == image.sha256 ? "intact" : "changed") + " (" + size +
         ")\n";
}

// Puts each File item of the manifest into exactly one of intact, changed, missing and unreadable;
// items of other kinds are ignored. The lists come out sorted by path. The maps point into
// `files`, which must not change meanwhile.
CheckOutcome compareWithManifest(const std::vector<ManifestItem>& manifest,
                                 const std::vector<DiscFile>& files) {
  std::map<std::string, const DiscFile*> onDisc;
  for (const DiscFile& f : files) onDisc[f.path] = &f;
  CheckOutcome out;
  std::map<std::string, bool> listed;
  std::vector<const ManifestItem*> items;
  for (const ManifestItem& item : manifest) {
    if (item.kind == ManifestItem::Kind::File) items.push_back(&item);
  }
  std::sort(items.begin(), items.end(),
            [](const ManifestItem* a, const ManifestItem* b) { return a->path < b->path; });
  // Must be complete before `otherNames` is built, or a file the manifest lists by its own path
  // could be used up for another item.
  for (const ManifestItem* item : items) listed[item->path] = true;
  // A disc written without Rock Ridge and Joliet shows its files under the ISO 9660 names the
  // writer made of theirs ("RAW/RUN_17.CSV"): a file the manifest names and the disc lacks
  // under that name is the disc's file of another name with the same size and contents.
  std::multimap<std::pair<uint64_t, std::string>, std::string> otherNames;
  for (const DiscFile& f : files) {
    if (!listed.count(f.path) && f.state == DiscFile::State::Read) {
      otherNames.emplace(std::make_pair(f.size, f.sha256), f.path);
    }
  }
  for (const ManifestItem* item : items) {
    auto it = onDisc.find(item->path);
    if (it == onDisc.end()) {
      // If "raw/run 17.csv" is not on the disc but "RAW/RUN_17.CSV" has its size and digest, the
      // item counts as intact under the manifest's path.
      auto same = otherNames.find({item->size, item->sha256});
      if (same != otherNames.end()) {
        // Keeps the matched file out of the unlisted ones. It is then erased, so that one file
        // stands for one item: two equal items need two copies. The name has to be used first, as
        // erasing invalidates `same`.
        listed[same->second] = true;
        otherNames.erase(same);
        out.intact.push_back(item->path);
      } else {
        out.missing.push_back(item->path);
      }
    } else if (it->second->state == DiscFile::State::Missing) {
      out.missing.push_back(item->path);
    } else if (it->second->state == DiscFile::State::Unreadable) {
      out.unreadable.push_back(item->path);
      // Goes in step with `unreadable`: outcomeText pairs the two lists by index.
      out.problems.push_back(it->second->problem);
    } else if (it->second->size != item->size || it->second->sha256 != item->sha256) {
      out.changed.push_back(item->path);
    } else {
      out.intact.push_back(item->path);
    }
  }
  for (const auto& [path, file] : onDisc) {
    if (!listed.count(path)) out.unlisted.push_back(path);
  }
  return out;
}

// Names at most `firstNames` files a line: with 2, three changed files give "changed: 3 files: a,
// b and 1 more". Intact files are only counted. The line of unlisted files appears only when there
// are some, the others even for 0 files.
std::string outcomeText(const CheckOutcome& outcome, size_t firstNames) {
  const auto count = [](size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); };
  const auto line = [&](const char* what, const std::vector<std::string>& names,
                        const std::vector<std::string>* why) {
    std::string text = std::string(what) + ": " + count(names.size());
    for (size_t i = 0; i < names.size() && i < firstNames; ++i) {
      // Names and problems pass through visible, because they come from the disc or the manifest
      // and end up in text for the user.
      text += (i == 0 ? ": " : ", ") + visible(names[i]);
      if (why != nullptr) text += " (" + visible((*why)[i]) + ")";
    }
    if (names.size() > firstNames)
      text += " and " + std::to_string(names.size() - firstNames) + " more";
    return text + "\n";
  };
  std::string text = "intact: " + count(outcome.intact.size()) + "\n";
  text += line("changed", outcome.changed, nullptr);
  text += line("missing", outcome.missing, nullptr);
  text += line("unreadable", outcome.unreadable, &outcome.problems);
  if (!outcome.unlisted.empty()) {
    text += line("not in the manifest (not compared)", outcome.unlisted, nullptr);
  }
  return text;
}
