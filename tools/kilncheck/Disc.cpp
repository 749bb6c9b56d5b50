#include "Disc.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include <cdio/iso9660.h>

namespace {
// The farthest a later session may start beyond the end of the one before it: the lead-out and
// lead-in of a CD take 11400 blocks after the first session and 6900 after later ones.
constexpr int64_t kMaxSessionGap = 32768;
}

bool Disc::open(const std::string& path, std::string& error) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  return examine(error);
}

bool Disc::adopt(int fd, const std::string& path, std::string& error) {
  path_ = path;
  fd_ = fd;
  if (!examine(error)) return false;
  // A drive opened without waiting for a disc: what the open would have said without a disc.
  if (device_) {
    int status = ::ioctl(fd_, CDROM_DRIVE_STATUS, CDSL_CURRENT);
    if (status == CDS_NO_DISC || status == CDS_TRAY_OPEN) {
      error = "cannot open " + path + ": " + std::strerror(ENOMEDIUM);
      return false;
    }
  }
  return true;
}

bool Disc::examine(std::string& error) {
  const std::string& path = path_;
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    error = "cannot examine " + path + ": " + std::strerror(errno);
    return false;
  }
  device_ = S_ISBLK(st.st_mode);
  if (device_) {
    uint64_t bytes = 0;
    if (::ioctl(fd_, BLKGETSIZE64, &bytes) == 0) size_ = static_cast<int64_t>(bytes);
  } else if (S_ISREG(st.st_mode)) {
    size_ = st.st_size;
  } else {
    error = path + " is neither a device nor a file";
    return false;
  }
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  return true;
}

Disc::~Disc() {
  if (fd_ >= 0) ::close(fd_);
}

void Disc::setSpeed(int speed) {
  if (device_ && speed > 0) ::ioctl(fd_, CDROM_SELECT_SPEED, speed);
}

int64_t Disc::read(void* buffer, int64_t offset, int64_t length) {
  char* out = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_, out + done, static_cast<size_t>(length - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? done : -1;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t Disc::volumeBlocks(int64_t start) {
  iso9660_pvd_t pvd;
  if (read(&pvd, (start + ISO_PVD_SECTOR) * kBlock, sizeof pvd) != static_cast<int64_t>(sizeof pvd)) {
    return -1;
  }
  if (pvd.type != ISO_VD_PRIMARY || std::memcmp(pvd.id, ISO_STANDARD_ID, sizeof ISO_STANDARD_ID - 1) != 0) {
    return -1;
  }
  return iso9660_get_pvd_space_size(&pvd);
}

int64_t Disc::nextDataBlock(int64_t block) {
  off_t at = ::lseek(fd_, block * kBlock, SEEK_DATA);
  if (at < 0) return -1;
  return at / kBlock;
}

int64_t Disc::lastSessionStart() {
  if (device_) {
    struct cdrom_multisession ms;
    std::memset(&ms, 0, sizeof ms);
    ms.addr_format = CDROM_LBA;
    if (::ioctl(fd_, CDROMMULTISESSION, &ms) == 0 && ms.xa_flag) return ms.addr.lba;
    return 0;
  }
  int64_t start = 0;
  int64_t blocks = volumeBlocks(start);
  if (blocks < 0) return 0;
  std::vector<char> chunk(64 * kBlock);
  while (true) {
    // A volume made for a later session counts its blocks from the start of the disc; one
    // made on its own counts from its session's start.
    int64_t end = blocks > start + ISO_PVD_SECTOR ? blocks : start + blocks;
    int64_t found = -1;
    int64_t block = end + ISO_PVD_SECTOR;
    while (found < 0 && block < end + kMaxSessionGap) {
      // Skip the holes of a sparse disc image instead of reading them.
      int64_t data = nextDataBlock(block);
      if (data < 0 || data >= end + kMaxSessionGap) break;
      block = std::max(block, data);
      int64_t got = read(chunk.data(), block * kBlock, static_cast<int64_t>(chunk.size()));
      if (got < kBlock) break;
      for (int64_t i = 0; i + kBlock <= got; i += kBlock) {
        const char* d = chunk.data() + i;
        if (static_cast<unsigned char>(d[0]) == ISO_VD_PRIMARY &&
            std::memcmp(d + 1, ISO_STANDARD_ID, sizeof ISO_STANDARD_ID - 1) == 0) {
          found = block + i / kBlock - ISO_PVD_SECTOR;
          break;
        }
      }
      block += got / kBlock;
    }
    // A volume that claims no blocks is found again where it stands: no session after it.
    if (found <= start) return start;
    int64_t next = volumeBlocks(found);
    if (next < 0) return start;
    start = found;
    blocks = next;
  }
}
