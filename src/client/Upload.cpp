#include "client/Upload.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "client/NativeClient.h"
#include "client/Progress.h"
#include "core/Exception.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kPiece = 1 << 20;

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return fs::path(p).filename().string();
}

// A local file's bytes, announced as `item.size` and sent in pieces.
void sendFile(NativeClient& client, const UploadItem& item, uint64_t& done, Progress& progress,
              const std::function<bool()>& interrupted) {
  int fd = ::open(item.local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Exception("cannot read %s: %s", item.local.c_str(), std::strerror(errno));
  std::string buf(kPiece, '\0');
  uint64_t left = item.size;
  bool shrank = false;
  try {
    while (left > 0) {
      if (interrupted && interrupted()) throw Exception("interrupted");
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kPiece));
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
    client.readReply();
    throw Exception("%s changed while it was sent", item.local.c_str());
  }
}

void expectOk(const Reply& reply, const std::string& what) {
  if (!reply.ok) throw Exception("%s: %s", what.c_str(), reply.text.c_str());
}

std::string octal(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(mode & 0777));
  return buf;
}

}  // namespace

std::string encodeName(const std::string& name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = s[i];
    if (c > 32 && c < 127 && c != '%') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    unsigned code = 0;
    size_t length = 0;
    if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
      code = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF && i + 2 < n && (s[i + 1] & 0xC0) == 0x80 &&
               (s[i + 2] & 0xC0) == 0x80) {
      code = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      if (code >= 0x800 && (code < 0xD800 || code > 0xDFFF)) length = 3;
    }
    if (length > 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%%u%04X", code);
      out += buf;
      i += length;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
    }
  }
  return out;
}

std::vector<UploadItem> planUpload(const std::vector<std::string>& paths,
                                   const std::function<void(const std::string&)>& warn) {
  std::vector<UploadItem> items;
  std::map<std::string, std::string> seen;  // name in the session -> local path
  auto add = [&](const std::string& local, const std::string& name, const struct stat& st) {
    auto [it, fresh] = seen.emplace(name, local);
    if (!fresh) {
      if (S_ISDIR(st.st_mode) && items.size() > 0) {
        for (const UploadItem& i : items) {
          if (i.name == name && i.directory) return;  // two trees share a directory
        }
      }
      throw Exception("%s and %s both become %s on the disc", it->second.c_str(), local.c_str(),
                      name.c_str());
    }
    UploadItem item;
    item.local = local;
    item.name = name;
    item.directory = S_ISDIR(st.st_mode);
    item.size = item.directory ? 0 : static_cast<uint64_t>(st.st_size);
    item.mode = st.st_mode & 0777;
    item.mtime = st.st_mtime;
    items.push_back(std::move(item));
  };
  for (const std::string& path : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      throw Exception("cannot read %s: %s", path.c_str(), std::strerror(errno));
    }
    if (S_ISREG(st.st_mode)) {
      add(path, baseName(path), st);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) throw Exception("%s is neither a file nor a directory", path.c_str());
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::recursive_directory_iterator it(path, error), end; !error && it != end;
         it.increment(error)) {
      entries.push_back(it->path());
    }
    if (error) throw Exception("cannot read %s: %s", path.c_str(), error.message().c_str());
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
      const std::string local = entry.string();
      const std::string name = fs::relative(entry, path).string();
      struct stat lst;
      if (::lstat(local.c_str(), &lst) != 0) continue;
      if (S_ISLNK(lst.st_mode)) {
        if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
          warn("skipped " + local + ": a link to something other than a file");
          continue;
        }
      } else {
        st = lst;
      }
      if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        add(local, name, st);
      } else {
        warn("skipped " + local + ": neither a file nor a directory");
      }
    }
  }
  return items;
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
  uint64_t done = 0;
  for (const UploadItem& item : items) {
    if (interrupted && interrupted()) throw Exception("interrupted");
    const std::string name = encodeName(item.name);
    const std::string mtime = std::to_string(static_cast<long long>(item.mtime));
    if (item.directory) {
      expectOk(client.command("mkdir " + name + " " + octal(item.mode) + " " + mtime), item.name);
      continue;
    }
    client.sendBytes("putFile " + name + " " + std::to_string(item.size) + " " +
                     octal(item.mode) + " " + mtime + "\n");
    sendFile(client, item, done, progress, interrupted);
    expectOk(client.readReply(), item.name);
  }
  progress.uploaded(done);
}

std::string trackType(const std::string& local) {
  const std::string extension = fs::path(local).extension().string();
  for (const char* type : {"wav", "mp3", "ogg"}) {
    if (::strcasecmp(extension.c_str(), (std::string(".") + type).c_str()) == 0) return type;
  }
  throw Exception("%s: not a WAV, MP3 or Ogg Vorbis file (by its name)", local.c_str());
}

void uploadTracks(NativeClient& client, const std::vector<std::string>& locals,
                  Progress& progress, const std::function<bool()>& interrupted) {
  std::vector<UploadItem> tracks;
  uint64_t total = 0;
  for (const std::string& local : locals) {
    struct stat st;
    if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      throw Exception("cannot read %s: %s", local.c_str(),
                      errno != 0 ? std::strerror(errno) : "not a file");
    }
    trackType(local);
    UploadItem item;
    item.local = local;
    item.size = static_cast<uint64_t>(st.st_size);
    total += item.size;
    tracks.push_back(item);
  }
  progress.uploadStarted(total, static_cast<int>(tracks.size()));
  uint64_t done = 0;
  for (const UploadItem& item : tracks) {
    client.sendBytes("putTrack " + trackType(item.local) + " " + std::to_string(item.size) + "\n");
    sendFile(client, item, done, progress, interrupted);
    expectOk(client.readReply(), item.local);
  }
  progress.uploaded(done);
}
