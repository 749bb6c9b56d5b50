/*
 * Spares the web server repeated work: a file is read again only when its identity on disk has
 * changed or was too fresh to rely on, and a built page is reused while its inputs are the same
 * text. The two halves meet in the generation number: each reading gets a new one, `PageKey`
 * writes it into the inputs, and so a file read anew makes the pages built from it miss. A request
 * may ask `recentPage` first, then gather its inputs for `page`, and after a miss build the page
 * and hand it to `keep`. One mutex guards both maps.
 */
#include "web/PageCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::chrono::nanoseconds sinceEpoch(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

// The views point into `text`, which must neither change nor move while the index is in use. A
// line "Free = frei" that starts at offset 40 gives the entry "Free" with 40. Lines without '='
// are passed over.
CatalogueIndex indexCatalogue(std::string_view text) {
  CatalogueIndex index;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    size_t equals = line.find('=');
    if (equals != std::string_view::npos) {
      std::string_view key = line.substr(0, equals);
      while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
      // `emplace` keeps the first of several lines with the same key, the one `lookUp` would find
      // too.
      if (!key.empty()) index.emplace(key, at);
    }
    at = end + 1;
  }
  return index;
}

namespace {

// The whole of the open regular file `fd`, whose size was `size` when it was opened.
bool readAll(int fd, off_t size, std::string& text) {
  text.clear();
  // The size only saves reallocations. Reading goes on to the end of the file, so one that has
  // grown meanwhile is still read whole.
  text.reserve(static_cast<size_t>(size));
  char block[8192];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(block, static_cast<size_t>(n));
  }
}

}  // namespace

bool PageCache::FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         sameTime(modified, other.modified) && sameTime(changed, other.changed);
}

std::shared_ptr<const CachedFile> PageCache::file(const std::string& path, bool catalogue) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  FileIdentity seen{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  {
    // Held for the lookup alone, so a slow disk doesn't stop the other threads. Two of them may
    // then read the same file at once; each gets a usable result.
    MutexLock lock(mutex_);
    auto kept = files_.find(path);
    // A hit returns the same object with the same generation, which keeps the inputs of the pages
    // built from it equal.
    if (kept != files_.end() && kept->second.identity == seen) return kept->second.file;
  }
  int fd;
  do {
    // O_NONBLOCK keeps the open from hanging should the path have become a FIFO since the `stat`;
    // the `fstat` below then turns it away.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  // The identity of what is read, taken on the descriptor: a file replaced in between is
  // read as the new one and known as the new one.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  FileIdentity read{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  auto made = std::make_shared<CachedFile>();
  const bool complete = readAll(fd, st.st_size, made->text);
  ::close(fd);
  if (!complete) return nullptr;
  // Only after the text is complete, and on the object that is handed out, because the index
  // points into its text.
  if (catalogue) made->index = indexCatalogue(made->text);

  // File times come from the system's clock of the day.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  MutexLock lock(mutex_);
  made->generation = ++generations_;
  // With 2 seconds to settle, a file changed at 10.0 and read at 11.5 is returned but not kept;
  // read at 12.1 it is kept.
  if (sinceEpoch(read.changed) + settle_ < sinceEpoch(now)) {
    // Dropping the entries is no danger to requests still using a file: they hold their own
    // reference.
    if (files_.size() >= kMaxFiles) files_.clear();
    files_[path] = FileEntry{read, made};
  } else {
    files_.erase(path);
  }
  return made;
}

void PageCache::setSettleTime(std::chrono::nanoseconds settle) {
  MutexLock lock(mutex_);
  settle_ = settle;
}

void PageCache::setUncheckedTime(std::chrono::nanoseconds unchecked) {
  MutexLock lock(mutex_);
  unchecked_ = unchecked;
}

namespace {

int64_t ticks(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<const std::string> PageCache::page(const std::string& kind,
                                                   const std::string& inputs,
                                                   std::chrono::steady_clock::time_point now) {
  std::shared_ptr<const PageEntry> entry;
  {
    MutexLock lock(mutex_);
    auto kept = pages_.find(kind);
    if (kept == pages_.end()) return nullptr;
    entry = kept->second;
  }
  // Compared without the lock: the entry does not change once kept.
  if (entry->inputs != inputs) return nullptr;
  // Stamps the entry for `recentPage`. Relaxed order is enough, as the time stands alone and the
  // entry's other fields were set before the mutex published it.
  entry->checked.store(ticks(now), std::memory_order_relaxed);
  return entry->page;
}

std::shared_ptr<const std::string> PageCache::recentPage(const std::string& kind,
                                                         std::chrono::steady_clock::time_point now,
                                                         time_t second) {
  std::shared_ptr<const PageEntry> entry;
  int64_t unchecked;
  {
    MutexLock lock(mutex_);
    auto kept = pages_.find(kind);
    if (kept == pages_.end()) return nullptr;
    entry = kept->second;
    unchecked = unchecked_.count();
  }
  if (!entry->unchecked || entry->second != second) return nullptr;
  const int64_t age = ticks(now) - entry->checked.load(std::memory_order_relaxed);
  // The age is negative when another thread has stamped a later time; the page then counts as not
  // recent. At the default of 1000000 ns an age of 400000 passes and 1000000 does not.
  return age >= 0 && age < unchecked ? entry->page : nullptr;
}

void PageCache::keep(const std::string& kind, std::string inputs,
                     std::shared_ptr<const std::string> page,
                     std::chrono::steady_clock::time_point now, time_t second, bool unchecked) {
  auto entry = std::make_shared<PageEntry>();
  entry->inputs = std::move(inputs);
  entry->page = std::move(page);
  entry->second = second;
  entry->unchecked = unchecked;
  entry->checked.store(ticks(now), std::memory_order_relaxed);
  MutexLock lock(mutex_);
  // A full map is emptied only for a new kind; replacing the page of a known kind leaves the
  // others alone.
  if (pages_.size() >= kMaxPages && pages_.find(kind) == pages_.end()) pages_.clear();
  pages_[kind] = std::shared_ptr<const PageEntry>(std::move(entry));
}

// "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc"; simply joined, both would read
// "abc".
PageKey& PageKey::add(std::string_view part) {
  text_ += std::to_string(part.size());
  text_ += ':';
  text_.append(part);
  return *this;
}

PageKey& PageKey::add(long long number) { return add(std::to_string(number)); }

PageKey& PageKey::add(const std::shared_ptr<const CachedFile>& file) {
  return file ? add(static_cast<long long>(file->generation)) : add("none");
}
