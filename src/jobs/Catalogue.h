// The disc catalogue: what each disc written holds (its files, tracks or image with their
// SHA-256), kept in SQLite or in a PostgreSQL database that several servers share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Mutex.h"

/// One file on a disc: its path as a Rock Ridge or Joliet reader shows it ("raw/run-17.csv",
/// no leading "/"), its size, its modification time and its SHA-256 in lower-case hex.
struct CatalogueFile {
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string sha256;
};

/// One track of an audio CD (the bytes of its samples as written) or an image track (the
/// image's bytes); `number` counts from 1.
struct CatalogueTrack {
  int number = 0;
  int64_t bytes = 0;
  std::string sha256;
};

/// One disc as the catalogue keeps it: each copy, and each session of a multi-session disc,
/// is a disc of its own. Text fields are empty when unknown.
struct CatalogueDisc {
  /// The catalogue's number, given when the disc is added.
  int64_t id = 0;
  /// "YYYY-MM-DDTHH:MM:SSZ", UTC.
  std::string writtenAt;
  std::string server;
  std::string writer;
  /// The account it was written for; empty for an anonymous client.
  std::string account;
  /// "data", "audio" or "image".
  std::string kind;
  /// "CD-R", "CD-RW", "DVD+R" or "DVD+RW".
  std::string medium;
  int session = 1;
  std::string volume;
  /// The primary volume descriptor's creation time: "YYYYMMDDHHMMSScc" and the zone in
  /// quarter hours with its sign ("2027010414053000+0"); empty when the disc has none.
  std::string created;
  int64_t bytes = 0;
  /// "ok" or "failed".
  std::string result;
  /// "verified", "unverified" or "verify-failed".
  std::string verified;
  /// The count of its files (filled by the queries; ignored by `addDisc`).
  int64_t files = 0;
};

/// What `addDisc` stores: the disc and what it holds.
struct CatalogueEntry {
  CatalogueDisc disc;
  std::vector<CatalogueFile> files;
  std::vector<CatalogueTrack> tracks;
};

/// A disc and the files of it that a search matched.
struct CatalogueMatch {
  CatalogueDisc disc;
  std::vector<CatalogueFile> files;
};

/// A disc's whole record.
struct CatalogueManifest {
  CatalogueDisc disc;
  /// Sorted by path.
  std::vector<CatalogueFile> files;
  /// Sorted by number.
  std::vector<CatalogueTrack> tracks;
};

class Catalogue;

/// The configured catalogue, opened when first needed and again after a failed open (a
/// database that was down, a directory that was not there): a disc that finds it unopened
/// tries once more. Safe on any thread.
class CatalogueAccess {
 public:
  /// `where` as `Catalogue::open` takes it.
  explicit CatalogueAccess(std::string where) : where_(std::move(where)) {}
  ~CatalogueAccess();
  CatalogueAccess(const CatalogueAccess&) = delete;
  CatalogueAccess& operator=(const CatalogueAccess&) = delete;

  /// The open catalogue; throws the reason it cannot be opened.
  Catalogue& get() EXCLUDES(mutex_);

 private:
  const std::string where_;
  Mutex mutex_;
  std::unique_ptr<Catalogue> catalogue_ GUARDED_BY(mutex_);
};

/// The catalogue as the jobs and the commands use it. Every query takes the account and
/// returns that account's discs only; an empty account (an anonymous client) gets nothing.
/// Every value reaches the database as a bound parameter. Safe on any thread: a backend
/// serialises its use of its connection. Each method throws an Exception with the
/// database's reason when it fails.
class Catalogue {
 public:
  /// Most disc lines of a listing, most file lines of a search.
  static constexpr size_t kMostLines = 1000;

  virtual ~Catalogue() = default;

  /// Opens the catalogue `where` names: "postgresql://..." or "postgres://..." a PostgreSQL
  /// database (libpq's connection URI), anything else the path of a SQLite file. The tables
  /// are made when they are not there. Throws when it cannot be opened.
  static std::unique_ptr<Catalogue> open(const std::string& where);

  /// Stores `entry` in one transaction and returns the disc's number: afterwards the disc is
  /// there whole, or (after a failure, or a kill at any moment) not at all.
  int64_t addDisc(const CatalogueEntry& entry) EXCLUDES(mutex_);
  /// The account's discs, newest first, at most `kMostLines`. `filter`: empty for all, a date
  /// prefix ("2027", "2027-01", "2027-01-04") of the write date, or a shell pattern on the
  /// volume name.
  std::vector<CatalogueDisc> listDiscs(const std::string& account, const std::string& filter)
      EXCLUDES(mutex_);
  /// The account's discs whose volume is `volume` and whose creation time is `created`.
  std::vector<CatalogueDisc> findDisc(const std::string& account, const std::string& volume,
                                      const std::string& created) EXCLUDES(mutex_);
  /// The account's discs (newest first) with the files whose path matches `pattern` (see
  /// `pathMatches`), at most `kMostLines` files in all.
  std::vector<CatalogueMatch> findFiles(const std::string& account, const std::string& pattern)
      EXCLUDES(mutex_);
  /// Disc `id` with its files and tracks, when it is one of the account's.
  std::optional<CatalogueManifest> manifest(const std::string& account, int64_t id)
      EXCLUDES(mutex_);

  /// Whether `filter` is a date prefix: YYYY, YYYY-MM or YYYY-MM-DD.
  static bool isDatePrefix(const std::string& filter);
  /// A shell pattern on a whole path ("*" crosses "/"); a pattern without "/" also matches
  /// the path's last component.
  static bool pathMatches(const std::string& pattern, const std::string& path);

 protected:
  /// A row set: each row its columns as text, a NULL as empty.
  using Rows = std::vector<std::vector<std::string>>;
  /// Runs `sql` (parameters written $1, $2, ...) with `params` bound in order.
  virtual Rows query(const std::string& sql, const std::vector<std::string>& params)
      REQUIRES(mutex_) = 0;
  /// Makes the tables and indexes; called once by `open`.
  void makeTables() EXCLUDES(mutex_);

  /// Held over each query, and over the whole transaction of a disc.
  Mutex mutex_;

  /// The columns of a disc line, in the order `discFromRow` reads them; the table is "d".
  static const char* const kDiscColumns;
  /// The tables and indexes; "%ID%" stands for the backend's column of numbers given.
  static const char* const kSchema;
  static CatalogueDisc discFromRow(const std::vector<std::string>& row);
  /// The account's discs matching a WHERE clause over "d" (its parameters from $2 on; $1 is
  /// the account), newest first, at most `limit`.
  std::vector<CatalogueDisc> discsWhere(const std::string& account, const std::string& where,
                                        std::vector<std::string> params, size_t limit)
      REQUIRES(mutex_);
  /// The schema's "%ID%": the column type of the disc numbers.
  virtual const char* idColumn() const = 0;
  /// The statement that begins a disc's transaction.
  virtual const char* beginTransaction() const { return "BEGIN"; }
};
