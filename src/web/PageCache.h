// What the web server keeps between requests: the web root's templates and catalogues as
// last read, and the pages last built with everything each was built from.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/Mutex.h"

/// Where the first line of each key begins in a catalogue, for keys without '=' and without
/// trailing blanks: for such a key, a line matches exactly when the text before its first '='
/// is the key followed by blanks. Other keys are looked up line by line.
using CatalogueIndex = std::unordered_map<std::string_view, size_t>;

/// The index of the catalogue `text` (the views point into it).
CatalogueIndex indexCatalogue(std::string_view text);

/// A file of the web root as it was read.
struct CachedFile {
  std::string text;
  /// The index of `text` read as a catalogue (filled for catalogues only).
  CatalogueIndex index;
  /// Distinct for every reading of every file: a page built from it names it by this.
  uint64_t generation = 0;
};

/// Shared by every connection thread; each call takes the cache's lock briefly and never
/// while a file is read or a page built.
///
/// A file is read again whenever its identity (device, inode, size, modification and change
/// times) differs from the one read. A file changed less than kSettleSeconds before it was
/// read is not kept at all: its change time may still be within the clock tick of a later
/// change that keeps the size, so only a file that has settled is trusted by its identity.
/// Every change of a file's contents moves its change time to the present, so no page is
/// built from an outdated file.
///
/// A page is kept with the text of all its inputs (`PageKey`) and handed out again only to a
/// request whose inputs are the same text; the request then gets the same bytes the page
/// would be built into. Gathering the inputs (the drives' records, the tables, the
/// configuration's values, the files' identities) is most of a request's work and touches
/// what every connection thread shares; so a status page kept as "unchecked" is handed out
/// for kUnchecked (1 ms) after its inputs were last found the same without gathering them:
/// under load one request in many gathers, and a page lags behind its drives by at most
/// that millisecond (never into another second of the clock). A page that reports a
/// configuration error is checked every time: its request reloads the configuration.
class PageCache {
 public:
  /// A file changed less than this many seconds before it is read is read again each time.
  static constexpr int kSettleSeconds = 2;
  /// Files kept at most; beyond, the files are all read afresh.
  static constexpr size_t kMaxFiles = 256;
  /// Pages kept at most (one per kind of request: path, host, languages, refresh); beyond,
  /// the pages are all built afresh.
  static constexpr size_t kMaxPages = 64;

  PageCache() = default;
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  /// Tests: files are kept once they have not changed for `settle` (kSettleSeconds before).
  void setSettleTime(std::chrono::nanoseconds settle) EXCLUDES(mutex_);
  /// Tests: pages are handed out unchecked for `unchecked` (kUnchecked before; 0: never).
  void setUncheckedTime(std::chrono::nanoseconds unchecked) EXCLUDES(mutex_);

  /// The regular file at `path`, read, or nullptr when it is no regular file or cannot be
  /// read. `catalogue`: its index is built too.
  std::shared_ptr<const CachedFile> file(const std::string& path, bool catalogue = false)
      EXCLUDES(mutex_);

  /// A page kept for `kind` is handed out without its inputs being gathered and compared
  /// again for this long after they were last found the same (within the same second of
  /// the clock): so long the page may lag behind what it shows.
  static constexpr std::chrono::microseconds kUnchecked{1000};

  /// The page kept for the request `kind` when it was built from exactly `inputs`, else
  /// nullptr. `now`: when the inputs were gathered.
  std::shared_ptr<const std::string> page(const std::string& kind, const std::string& inputs,
                                          std::chrono::steady_clock::time_point now)
      EXCLUDES(mutex_);
  /// The page kept for `kind` if it may be handed out unchecked: kept as such, found current
  /// less than kUnchecked before `now` (and not after it), and built in the clock's second
  /// `second`.
  std::shared_ptr<const std::string> recentPage(const std::string& kind,
                                                std::chrono::steady_clock::time_point now,
                                                time_t second) EXCLUDES(mutex_);
  /// Keeps `page`, built from `inputs` gathered at `now` in the clock's second `second`, for
  /// requests of `kind` (in place of an older one); `unchecked`: it may be handed out
  /// unchecked for a moment (`recentPage`).
  void keep(const std::string& kind, std::string inputs, std::shared_ptr<const std::string> page,
            std::chrono::steady_clock::time_point now, time_t second, bool unchecked)
      EXCLUDES(mutex_);

 private:
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileIdentity& other) const;
  };
  struct FileEntry {
    FileIdentity identity;
    std::shared_ptr<const CachedFile> file;
  };
  struct PageEntry {
    std::string inputs;
    std::shared_ptr<const std::string> page;
    time_t second = 0;
    bool unchecked = false;
    /// When the inputs were last found the same (steady clock, nanoseconds).
    mutable std::atomic<int64_t> checked{0};
  };

  Mutex mutex_;
  std::unordered_map<std::string, FileEntry> files_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::shared_ptr<const PageEntry>> pages_ GUARDED_BY(mutex_);
  uint64_t generations_ GUARDED_BY(mutex_) = 0;
  std::chrono::nanoseconds settle_ GUARDED_BY(mutex_) = std::chrono::seconds(kSettleSeconds);
  std::chrono::nanoseconds unchecked_ GUARDED_BY(mutex_) = kUnchecked;
};

/// The inputs of a page as one text: each part with its length in front, so that no two
/// different sets of parts give the same text.
class PageKey {
 public:
  PageKey& add(std::string_view part);
  PageKey& add(long long number);
  /// The file's generation, or "none" for a file that is not there.
  PageKey& add(const std::shared_ptr<const CachedFile>& file);
  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};
