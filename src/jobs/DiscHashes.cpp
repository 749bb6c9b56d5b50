/*
 * Makes the digests and volume labels that describe a disc's contents. Bytes to be hashed take one
 * path: fileSha256 preads a range into a PageBuffer, feeds it to Sha256 and returns the hex text
 * with the byte count. hashTree calls it for the regular files it meets, audioTrack for the range
 * wavSamples finds, and imageTrack for a whole image. Volume labels are parsed from a single
 * sector, without hashing.
 */
#include "jobs/DiscHashes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "core/Exception.h"
#include "core/String.h"

struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : context_(new Context) {
  context_->md = EVP_MD_CTX_new();
  // A constructor that throws gets no destructor call, so the context is released here;
  // EVP_MD_CTX_free accepts null.
  if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_->md);
    delete context_;
    throw Exception("SHA-256 is not available");
  }
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(context_->md);
  delete context_;
}

void Sha256::update(const void* data, size_t length) {
  EVP_DigestUpdate(context_->md, data, length);
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finalising ends the digest: no update or second hex may follow, since nothing initialises the
  // context again.
  EVP_DigestFinal_ex(context_->md, digest, &length);
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 15];
  }
  return text;
}

namespace discHashes {

PageBuffer::PageBuffer(size_t size) : size_(size) {
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw Exception("no memory for a buffer");
  data_ = static_cast<unsigned char*>(pages);
}

PageBuffer::~PageBuffer() { ::munmap(data_, size_); }

namespace {

// Takes the error as an argument, so building the message cannot change errno before it is read.
[[noreturn]] void cannotRead(const std::string& path, int error) {
  throw Exception(String(("cannot read " + path + ": " + std::strerror(error)).c_str()));
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string fileSha256(const std::string& path, int64_t offset, int64_t length, int64_t& bytes) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) cannotRead(path, errno);
  // The files were just uploaded, and mkisofs reads them at the same time: from the page
  // cache, in order.
  ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  PageBuffer buffer(kChunk);
  Sha256 sha;
  bytes = 0;
  int64_t at = offset;
  for (;;) {
    size_t want = buffer.size();
    // A limited range shrinks the last read: for length 2500000, full reads take 1048576, 1048576
    // and 402848 bytes. Then want is 0 and the loop ends.
    if (length >= 0) want = static_cast<size_t>(std::min<int64_t>(length - bytes, want));
    if (want == 0) break;
    ssize_t got = ::pread(file.fd, buffer.data(), want, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      cannotRead(path, errno);
    }
    // Reaching the end of the file before the limit is no error; bytes is then less than length.
    if (got == 0) break;
    sha.update(buffer.data(), static_cast<size_t>(got));
    bytes += got;
    at += got;
  }
  return sha.hex();
}

std::vector<CatalogueFile> hashTree(const std::string& root, const std::string& defaultsDir) {
  std::map<std::string, CatalogueFile> files;
  // The real directories on the way down: a link back up is not followed round.
  std::set<std::pair<dev_t, ino_t>> visiting;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                         const std::string& shown) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) cannotRead(dir, errno);
    if (!visiting.insert({st.st_dev, st.st_ino}).second) return;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) cannotRead(dir, errno);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.emplace_back(e->d_name);
      }
    }
    ::closedir(d);
    for (const std::string& name : names) {
      const std::string path = dir + "/" + name;
      const std::string onDisc = shown.empty() ? name : shown + "/" + name;
      struct stat entry {};
      // mkisofs follows links; one that leads nowhere it leaves out.
      if (::stat(path.c_str(), &entry) != 0) continue;
      if (S_ISDIR(entry.st_mode)) {
        walk(path, onDisc);
      } else if (S_ISREG(entry.st_mode)) {
        // Met when walking defaultsDir: the tree's file is already in the map and stays, and the
        // default is not even read.
        if (files.count(onDisc) != 0) continue;
        CatalogueFile f;
        f.path = onDisc;
        f.mtime = entry.st_mtime;
        f.sha256 = fileSha256(path, 0, -1, f.size);
        files.emplace(onDisc, std::move(f));
      }
    }
    // Once left, the directory may be entered again, so a second link to it elsewhere is hashed
    // under its own path too.
    visiting.erase({st.st_dev, st.st_ino});
  };
  walk(root, "");
  struct stat st {};
  if (!defaultsDir.empty() && ::stat(defaultsDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    walk(defaultsDir, "");
  }
  std::vector<CatalogueFile> sorted;
  sorted.reserve(files.size());
  for (auto& [path, file] : files) sorted.push_back(std::move(file));
  return sorted;
}

void wavSamples(const std::string& path, int64_t& offset, int64_t& length) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) cannotRead(path, errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) cannotRead(path, errno);
  offset = 0;
  length = st.st_size;
  unsigned char header[12];
  // For a file that is too short or not RIFF WAVE, offset 0 and the file size stand, as they do
  // when no data chunk turns up below.
  if (::pread(file.fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) {
    return;
  }
  int64_t at = 12;
  unsigned char chunk[8];
  while (::pread(file.fd, chunk, sizeof chunk, at) == static_cast<ssize_t>(sizeof chunk)) {
    // Little-endian, widened before shifting so that a top byte of 0x80 or more does not turn the
    // size negative.
    const int64_t size = int64_t{chunk[4]} | int64_t{chunk[5]} << 8 | int64_t{chunk[6]} << 16 |
                         int64_t{chunk[7]} << 24;
    if (std::memcmp(chunk, "data", 4) == 0) {
      offset = at + 8;
      // A converter that streamed its output may leave the size open: the rest of the file.
      length = std::min<int64_t>(size, st.st_size - offset);
      return;
    }
    // Chunks are padded to even length: from 12, a 16-byte chunk leads to 36 and a 5-byte one to
    // 26.
    at += 8 + size + (size & 1);
  }
}

CatalogueTrack audioTrack(int number, const std::string& path) {
  int64_t offset = 0;
  int64_t length = 0;
  wavSamples(path, offset, length);
  CatalogueTrack t;
  t.number = number;
  // The header stays out of the hash, so files with equal samples match even when their other
  // chunks differ.
  t.sha256 = fileSha256(path, offset, length, t.bytes);
  return t;
}

CatalogueTrack imageTrack(int number, const std::string& path) {
  CatalogueTrack t;
  t.number = number;
  t.sha256 = fileSha256(path, 0, -1, t.bytes);
  return t;
}

// Reads up to byte 829 of d. The volume name is filled in before the time is checked, so it stays
// when the time is unusable.
VolumeLabel volumeLabel(const unsigned char* d) {
  VolumeLabel label;
  // Type 1 "CD001": the volume identifier at bytes 40..71, the creation time at 813..829
  // (16 digits and the zone).
  if (d[0] != 1 || std::memcmp(d + 1, "CD001", 5) != 0) return label;
  label.volume.assign(reinterpret_cast<const char*>(d + 40), 32);
  while (!label.volume.empty() && (label.volume.back() == ' ' || label.volume.back() == '\0')) {
    label.volume.pop_back();
  }
  const unsigned char* time = d + 813;
  bool zero = true;
  for (int i = 0; i < 16; ++i) {
    if (time[i] < '0' || time[i] > '9') return label;
    zero = zero && time[i] == '0';
  }
  if (zero) return label;
  // The zone is a signed byte: 0xEC is -20 and appends "-20", while 4 appends "+4".
  const int zone = static_cast<signed char>(time[16]);
  label.created.assign(reinterpret_cast<const char*>(time), 16);
  label.created += zone < 0 ? '-' : '+';
  label.created += std::to_string(zone < 0 ? -zone : zone);
  return label;
}

// Does not throw as the hashing functions do: a file that cannot be opened or ends before byte
// 34816 gives an empty label.
VolumeLabel volumeLabelOfFile(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return VolumeLabel();
  unsigned char descriptor[2048];
  if (::pread(file.fd, descriptor, sizeof descriptor, 16 * 2048) !=
      static_cast<ssize_t>(sizeof descriptor)) {
    return VolumeLabel();
  }
  return volumeLabel(descriptor);
}

}  // namespace discHashes
