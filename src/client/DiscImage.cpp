/*
 * Turns away a file that cannot serve as an ISO 9660 image, or a boot image the burn could not
 * use, with an error that says why. checkImage asks the simple questions first, the file's type
 * and size, and then makes one read of its start that serves the archive, length and descriptor
 * tests alike. checkBootImage works on the list of upload items and opens the boot image itself
 * only when its size calls for a look at the partition table. The two functions share no state and
 * do not call each other.
 */
#include "client/DiscImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Exception.h"
#include "core/FileIO.h"

namespace {

// The primary volume descriptor's standard identifier follows its type byte at 32768.
constexpr size_t kDescriptorAt = 32769;

// The length is passed in because a signature may hold a zero byte, where a C string comparison
// would stop. Data shorter than the signature does not match.
bool startsWith(const std::string& data, const char* magic, size_t length) {
  return data.size() >= length && std::memcmp(data.data(), magic, length) == 0;
}

// What a file that is no ISO 9660 image looks like by its first bytes.
const char* kindOf(const std::string& head) {
  if (startsWith(head, "PK\x03\x04", 4)) return "a ZIP archive";
  if (startsWith(head, "\x1f\x8b", 2)) return "a gzip-compressed file";
  // The literal is in two pieces because a hex escape takes in every hex digit after it: written
  // as one, the 7 would become part of the escape. The zero byte counts among the six.
  if (startsWith(head,
                 "\xfd"
                 "7zXZ\0",
                 6))
    return "an xz-compressed file";
  if (startsWith(head, "BZh", 3)) return "a bzip2-compressed file";
  if (startsWith(head, "7z\xbc\xaf\x27\x1c", 6)) return "a 7-Zip archive";
  return nullptr;
}

}  // namespace

uint64_t checkImage(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    throw Exception::withReason(errno, "cannot read %s", path.c_str());
  if (S_ISDIR(st.st_mode)) {
    throw Exception(
        "%s is a directory, and --image writes an image file: burn the directory without "
        "--image",
        path.c_str());
  }
  if (!S_ISREG(st.st_mode))
    throw Exception("%s is not a file: --image writes an image file", path.c_str());
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0) throw Exception("%s is empty, and an ISO 9660 image is not", path.c_str());
  const std::string head = readFileStart(path, kDescriptorAt + 5);
  // Asked before the length test, so that a small ZIP file is called a ZIP archive and not a file
  // too short for an image.
  if (const char* kind = kindOf(head)) {
    throw Exception("%s is %s, not an ISO 9660 image: unpack the image from it first", path.c_str(),
                    kind);
  }
  if (head.size() < kDescriptorAt + 5) {
    throw Exception(
        "%s holds %llu bytes, too few for an ISO 9660 image (its volume "
        "descriptor lies at byte 32769)",
        path.c_str(), static_cast<unsigned long long>(size));
  }
  // The length test above must come first: compare throws std::out_of_range when its start lies
  // beyond the end of the string.
  if (head.compare(kDescriptorAt, 5, "CD001") != 0) {
    throw Exception(
        "%s is not an ISO 9660 image: it has no volume descriptor (\"CD001\") "
        "at byte 32769",
        path.c_str());
  }
  return size;
}

std::string checkBootImage(const std::vector<UploadItem>& items, const std::string& path,
                           const std::vector<std::string>& linked) {
  size_t start = 0;
  while (start < path.size() && path[start] == '/') ++start;
  const std::string name = path.substr(start);
  // The server refuses a name with a component "..", and the tree holds none.
  for (size_t at = 0;;) {
    // For a/../b the second round has at 2 and end 4, finds ".." and throws. A component such as
    // ..x is three bytes long and passes.
    const size_t slash = name.find('/', at);
    const size_t end = slash == std::string::npos ? name.size() : slash;
    if (end - at == 2 && name.compare(at, 2, "..") == 0) {
      throw Exception(
          "--boot %s: the boot image is named from the disc's root and cannot "
          "lie outside it through \"..\"",
          path.c_str());
    }
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  // An exported file, or one in an exported directory, is the server's to look at.
  for (const std::string& top : linked) {
    // rfind with position 0 tests for a prefix only, and the added slash keeps an exported "data"
    // from claiming database/boot.img.
    if (name == top || name.rfind(top + "/", 0) == 0) return name;
  }
  const UploadItem* found = nullptr;
  for (const UploadItem& item : items) {
    if (item.name == name) found = &item;
  }
  if (name.empty() || found == nullptr || found->directory) {
    throw Exception(
        "--boot %s: the disc would hold no such file; the boot image is a file of the tree, "
        "named from the disc's root (boot/boot.img for DIR/boot/boot.img)",
        path.c_str());
  }
  for (const UploadItem& item : items) {
    if (item.name == "boot.catalog") {
      throw Exception(
          "--boot %s: the disc's boot catalog is written as boot.catalog at the top, and %s "
          "would be lost: rename it",
          path.c_str(), item.local.c_str());
    }
  }
  if (found->size == 0) {
    throw Exception("--boot %s: %s is empty, and a boot image holds what a computer starts",
                    path.c_str(), found->local.c_str());
  }
  const bool floppy = found->size == 1228800 || found->size == 1474560 || found->size == 2949120;
  if (!floppy && found->size > kLargestNoEmulationBoot) {
    // Started as a hard disk: mkisofs takes only an image with one partition in its table.
    const std::string mbr = readFileStart(found->local, 512);
    int partitions = 0;
    // The four entries start at bytes 446, 462, 478 and 494. Byte 4 of an entry is its partition
    // type, zero when the entry is unused. A read of fewer than 512 bytes counts as no partition.
    for (size_t entry = 446; entry + 16 <= 510 && mbr.size() >= 512; entry += 16) {
      if (mbr[entry + 4] != 0) ++partitions;
    }
    if (partitions != 1) {
      throw Exception(
          "--boot %s: %s is larger than 10485759 bytes, so it is started as a hard disk, "
          "and its partition table holds %s: a hard-disk boot image needs exactly one",
          path.c_str(), found->local.c_str(),
          partitions == 0 ? "no partition" : (std::to_string(partitions) + " partitions").c_str());
    }
  }
  return name;
}
