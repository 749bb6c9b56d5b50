#include "server/SavedLines.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "core/InputStream.h"
#include "core/Log.h"

void SavedLines::save(const std::string& dir, const char* line, size_t size, int kept, Log& log) {
  char path[2048];
  std::snprintf(path, sizeof path, "%s/pid%04d.%03d", dir.c_str(), currentThreadId(),
                saved_.fetch_add(1));
  makeDirs(path);
  MutexLock hold(mutex_);
  if (dir_ != dir) scan(dir);
  int out = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    log.log(3, "saveLineStr(): cannot save lineStr");
    return;
  }
  ssize_t n = ::write(out, line, size);
  if (n != static_cast<ssize_t>(size)) log.log(3, "saveLineStr(): n != sizeof lineStr");
  ::close(out);
  files_.emplace_back(path);
  while (files_.size() > static_cast<size_t>(kept)) {
    ::unlink(files_.front().c_str());
    files_.pop_front();
  }
}

void SavedLines::scan(const std::string& directory) {
  dir_ = directory;
  files_.clear();
  std::vector<std::pair<struct timespec, std::string>> found;
  if (DIR* d = ::opendir(directory.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::strncmp(e->d_name, "pid", 3) != 0) continue;
      std::string path = directory + "/" + e->d_name;
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        found.emplace_back(st.st_mtim, std::move(path));
      }
    }
    ::closedir(d);
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
    if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
    return a.second < b.second;
  });
  for (auto& entry : found) files_.push_back(std::move(entry.second));
}
