// What the web server keeps between requests: the web root's templates and catalogues as
// last read, and the pages last built with everything each was built from.
#pragma once

#include <sys/types.h>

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
/// would be built into.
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

  /// The regular file at `path`, read, or nullptr when it is no regular file or cannot be
  /// read. `catalogue`: its index is built too.
  std::shared_ptr<const CachedFile> file(const std::string& path, bool catalogue = false)
      EXCLUDES(mutex_);

  /// The page kept for the request `kind` when it was built from exactly `inputs`, else
  /// nullptr.
  std::shared_ptr<const std::string> page(const std::string& kind, const std::string& inputs)
      EXCLUDES(mutex_);
  /// Keeps `page`, built from `inputs`, for requests of `kind` (in place of an older one).
  void keep(const std::string& kind, std::string inputs, std::shared_ptr<const std::string> page)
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
  };

  Mutex mutex_;
  std::unordered_map<std::string, FileEntry> files_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, std::shared_ptr<const PageEntry>> pages_ GUARDED_BY(mutex_);
  uint64_t generations_ GUARDED_BY(mutex_) = 0;
  std::chrono::nanoseconds settle_ GUARDED_BY(mutex_) = std::chrono::seconds(kSettleSeconds);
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
