#include "IsoVolume.h"

#include <cdio/bytesex.h>
#include <cdio/iso9660.h>

#include <cstdlib>
#include <cstring>
#include <memory>
extern "C" {
#include <cdio/utf8.h>
}

#include "RockRidge.h"

namespace {

constexpr int kNameOffset = 33;  // the identifier follows its length byte in a record
constexpr unsigned kFlagDirectory = 0x02;
constexpr unsigned kFlagMultiExtent = 0x80;
// Directories larger than this are not believed (a broken record, not a directory).
constexpr int64_t kMaxDirectoryBytes = 64 * 1024 * 1024;

// Takes over the flags and the place of the data but leaves the name empty, since how to read the
// identifier depends on the tree. The result has exactly one extent; list adds more for a file
// recorded in pieces.
IsoEntry entryOf(const iso9660_dir_t* record) {
  IsoEntry entry;
  entry.directory = (record->file_flags & kFlagDirectory) != 0;
  IsoEntry::Extent extent;
  extent.block = from_733(record->extent);
  extent.bytes = from_733(record->size);
  entry.extents.push_back(extent);
  return entry;
}

/// "NAME.EXT;1" -> "NAME.EXT", "README.;1" -> "README".
std::string isoName(const char* id, size_t length) {
  std::string name(id, length);
  size_t semicolon = name.rfind(';');
  if (semicolon != std::string::npos) name.erase(semicolon);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// Joliet identifiers are big-endian UCS-2. A semicolon may be part of a real name here, so the
// tail is cut off only when it is all digits: "a;1" becomes "a", but "a;b" stays. A failed
// conversion gives an empty name.
std::string jolietName(const char* id, size_t length) {
  cdio_utf8_t* utf8 = nullptr;
  std::string name;
  if (cdio_charset_to_utf8(id, length, &utf8, "UCS-2BE") && utf8) {
    name = utf8;
  }
  std::free(utf8);
  size_t semicolon = name.rfind(';');
  if (semicolon != std::string::npos && semicolon + 1 < name.size() &&
      name.find_first_not_of("0123456789", semicolon + 1) == std::string::npos) {
    name.erase(semicolon);
  }
  return name;
}

// These three escape sequences stand for the UCS-2 levels 1, 2 and 3 that Joliet uses; other
// supplementary descriptors are passed over.
bool isJoliet(const iso9660_svd_t& svd) {
  const char* e = svd.escape_sequences;
  return e[0] == '%' && e[1] == '/' && (e[2] == '@' || e[2] == 'C' || e[2] == 'E');
}

}  // namespace

int64_t IsoEntry::size() const {
  int64_t total = 0;
  for (const Extent& e : extents) total += e.bytes;
  return total;
}

bool IsoVolume::mayHoldEarlierSessions() const {
  // A fresh volume puts its root right after the descriptors and path tables; 256 blocks
  // leave room for the path tables of a very large tree.
  return sessionStart_ > 0 || root_.firstBlock() > ISO_PVD_SECTOR + 256;
}

bool IsoVolume::open(Disc& disc, int64_t sessionStart, std::string& error) {
  disc_ = &disc;
  sessionStart_ = sessionStart;
  bool havePrimary = false;
  bool haveJoliet = false;
  IsoEntry primaryRoot, jolietRoot;
  // The descriptor set: primary, supplementary ones, ended by a terminator.
  for (int64_t block = sessionStart + ISO_PVD_SECTOR; block < sessionStart + ISO_PVD_SECTOR + 32;
       ++block) {
    // The block is looked at raw first, and as a primary or supplementary descriptor once its type
    // byte is known.
    union {
      iso9660_pvd_t pvd;
      iso9660_svd_t svd;
      char raw[Disc::kBlock];
    } vd;
    // A short read or a block without the standard identifier ends the search without an error;
    // what was found up to there is used.
    if (disc.read(&vd, block * Disc::kBlock, Disc::kBlock) != Disc::kBlock) break;
    if (std::memcmp(vd.raw + 1, ISO_STANDARD_ID, sizeof ISO_STANDARD_ID - 1) != 0) break;
    unsigned type = static_cast<unsigned char>(vd.raw[0]);
    if (type == ISO_VD_END) break;
    // The first descriptor of each kind wins, so a later copy does not replace the root.
    if (type == ISO_VD_PRIMARY && !havePrimary) {
      primaryRoot = entryOf(&vd.pvd.root_directory_record);
      havePrimary = true;
    } else if (type == ISO_VD_SUPPLEMENTARY && !haveJoliet && isJoliet(vd.svd)) {
      jolietRoot = entryOf(&vd.svd.root_directory_record);
      haveJoliet = true;
    }
  }
  if (!havePrimary) {
    error = "no ISO 9660 file system on " + disc.path();
    return false;
  }
  primaryRoot.directory = jolietRoot.directory = true;
  // The probe runs even when there is a Joliet tree, as Rock Ridge names are preferred. It also
  // sets skip_ when it succeeds.
  if (hasRockRidge(primaryRoot)) {
    naming_ = Naming::kRockRidge;
    root_ = primaryRoot;
  } else if (haveJoliet) {
    naming_ = Naming::kJoliet;
    root_ = jolietRoot;
  } else {
    naming_ = Naming::kIso;
    root_ = primaryRoot;
  }
  return true;
}

bool IsoVolume::hasRockRidge(const IsoEntry& root) {
  std::vector<unsigned char> bytes;
  std::string ignored;
  // The "." record must lie whole within the directory: a short directory that claims a
  // longer record would be read past its end.
  if (!readDirectory(root, bytes, ignored) || bytes.empty() || bytes[0] < kNameOffset ||
      bytes[0] > bytes.size()) {
    return false;
  }
  // mkisofs marks a Rock Ridge tree in the root's "." record, after the SUSP "SP" entry
  // that tells how many bytes every record's system use area skips.
  RockRidge rr = RockRidge::parse(*disc_, bytes.data(), bytes[0], 0);
  if (!rr.suspStart || !rr.present) return false;
  skip_ = rr.skip;
  return true;
}

bool IsoVolume::relocatedDirectory(int64_t block, IsoEntry& entry) {
  // The directory's own "." record, first in its first block, gives its size.
  unsigned char dot[Disc::kBlock];
  if (disc_->read(dot, block * Disc::kBlock, Disc::kBlock) != Disc::kBlock ||
      dot[0] < kNameOffset) {
    return false;
  }
  IsoEntry moved = entryOf(reinterpret_cast<const iso9660_dir_t*>(dot));
  entry.directory = true;
  entry.extents = moved.extents;
  return true;
}

bool IsoVolume::readDirectory(const IsoEntry& dir, std::vector<unsigned char>& bytes,
                              std::string& error) {
  int64_t size = dir.size();
  if (size < 0 || size > kMaxDirectoryBytes) {
    error = "implausible directory size " + std::to_string(size);
    return false;
  }
  // Checked before the buffer is allocated. On a medium of 1000 blocks, a directory of 4096 bytes
  // at block 999 is refused, since 2045952 is more than 2048000 - 4096. A size of 0 means unknown
  // and skips the test.
  if (disc_->size() > 0 && dir.firstBlock() * Disc::kBlock > disc_->size() - size) {
    error = "the disc ends inside a directory";
    return false;
  }
  bytes.assign(static_cast<size_t>(size), 0);
  int64_t got = disc_->read(bytes.data(), dir.firstBlock() * Disc::kBlock, size);
  if (got != size) {
    error = got < 0 ? std::string("read error: ") + std::strerror(errno)
                    : "the disc ends inside a directory";
    return false;
  }
  return true;
}

bool IsoVolume::list(const IsoEntry& dir, std::vector<IsoEntry>& entries, std::string& error) {
  entries.clear();
  std::vector<unsigned char> bytes;
  if (!readDirectory(dir, bytes, error)) return false;
  bool continuing = false;  // the last entry's data goes on in the next record
  size_t offset = 0;
  while (offset < bytes.size()) {
    unsigned length = bytes[offset];
    if (length == 0) {
      // Records do not cross a block boundary: the rest of this block is padding.
      offset = (offset / Disc::kBlock + 1) * Disc::kBlock;
      continue;
    }
    if (length < kNameOffset || offset + length > bytes.size()) {
      error = "broken directory record";
      return false;
    }
    auto* record = reinterpret_cast<iso9660_dir_t*>(bytes.data() + offset);
    unsigned idLength = record->filename.len;
    const char* id = record->filename.str + 1;
    offset += length;
    if (kNameOffset + idLength > length) {
      error = "broken directory record";
      return false;
    }
    if (idLength == 1 && (id[0] == 0 || id[0] == 1)) continue;  // "." and ".."

    IsoEntry entry = entryOf(record);
    bool more = (record->file_flags & kFlagMultiExtent) != 0;
    if (continuing && !entries.empty()) {
      entries.back().extents.push_back(entry.extents.front());
      continuing = more;
      continue;
    }
    continuing = more;
    switch (naming_) {
      case Naming::kRockRidge: {
        RockRidge rr =
            RockRidge::parse(*disc_, reinterpret_cast<const unsigned char*>(record), length, skip_);
        if (rr.relocated) continue;  // listed where its stand-in points to it
        entry.name = rr.hasName ? rr.name : isoName(id, idLength);
        entry.symlink = rr.symlink;
        entry.target = rr.target;
        if (rr.childBlock >= 0 && !relocatedDirectory(rr.childBlock, entry)) {
          error = "broken relocated directory " + entry.name;
          return false;
        }
        break;
      }
      case Naming::kJoliet:
        entry.name = jolietName(id, idLength);
        break;
      case Naming::kIso:
        entry.name = isoName(id, idLength);
        break;
    }
    entries.push_back(std::move(entry));
  }
  return true;
}
