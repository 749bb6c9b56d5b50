/*
 * Builds the catalogue's SQL and turns the text rows that come back into structs, while each
 * backend supplies `query`, the id column type and the statement that begins a transaction.
 * `CatalogueAccess::get` opens the catalogue on first use, and `Catalogue::open` picks the backend
 * from the prefix of `where` and makes the tables before handing it out. The public reads and
 * `addDisc` take `mutex_` once and then call `query` and `discsWhere`, which expect it held.
 * Matching by shell pattern happens here on the fetched rows, so the line limits for those
 * searches are applied here too.
 */
#include "jobs/Catalogue.h"

#include <fnmatch.h>

#include <algorithm>
#include <map>

#include "core/Exception.h"
#include "core/String.h"
#include "jobs/CatalogueBackends.h"

// One schema for both backends; "%ID%" is the only word they spell differently.
const char* const Catalogue::kSchema =
    "CREATE TABLE IF NOT EXISTS discs ("
    " id %ID%,"
    " written_at TEXT NOT NULL,"
    " server TEXT NOT NULL,"
    " writer TEXT NOT NULL,"
    " account TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " medium TEXT NOT NULL,"
    " session_number INTEGER NOT NULL,"
    " volume TEXT NOT NULL,"
    " created TEXT NOT NULL,"
    " bytes BIGINT NOT NULL,"
    " result TEXT NOT NULL,"
    " verified TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS files ("
    " disc BIGINT NOT NULL REFERENCES discs(id),"
    " path TEXT NOT NULL,"
    " size BIGINT NOT NULL,"
    " mtime BIGINT NOT NULL,"
    " sha256 TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tracks ("
    " disc BIGINT NOT NULL REFERENCES discs(id),"
    " number INTEGER NOT NULL,"
    " bytes BIGINT NOT NULL,"
    " sha256 TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS discs_by_account ON discs (account, written_at);"
    "CREATE INDEX IF NOT EXISTS discs_by_volume ON discs (account, volume, created);"
    "CREATE INDEX IF NOT EXISTS files_by_disc ON files (disc, path);"
    "CREATE INDEX IF NOT EXISTS files_by_path ON files (path);"
    "CREATE INDEX IF NOT EXISTS tracks_by_disc ON tracks (disc, number)";

// The file count is a subquery, so an audio disc without file rows still gets its line, with 0. A
// column added here also needs its index and the size check in `discFromRow` changed.
const char* const Catalogue::kDiscColumns =
    "d.id, d.written_at, d.server, d.writer, d.account, d.kind, d.medium, d.session_number,"
    " d.volume, d.created, d.bytes, d.result, d.verified,"
    " (SELECT COUNT(*) FROM files f WHERE f.disc = d.id)";

namespace {

// Empty text (also a NULL column), text that does not start with a number and a value out of range
// all give 0 instead of throwing.
int64_t number(const std::string& text) {
  try {
    return text.empty() ? 0 : std::stoll(text);
  } catch (const std::exception&) {
    return 0;
  }
}

bool hasPrefix(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Defined where `Catalogue` is a complete type, which the `unique_ptr` member needs in order to
// delete it.
CatalogueAccess::~CatalogueAccess() = default;

Catalogue& CatalogueAccess::get() {
  MutexLock lock(mutex_);
  // When `open` throws, the pointer stays empty, so the next call tries again. The lock is held
  // during the open, so threads arriving together wait for one connection rather than each making
  // their own.
  if (!catalogue_) catalogue_ = Catalogue::open(where_);
  return *catalogue_;
}

std::unique_ptr<Catalogue> Catalogue::open(const std::string& where) {
  std::unique_ptr<Catalogue> catalogue;
  if (hasPrefix(where, "postgresql://") || hasPrefix(where, "postgres://")) {
    catalogue = openPostgresCatalogue(where);
  } else {
    catalogue = openSqliteCatalogue(where);
  }
  catalogue->makeTables();
  return catalogue;
}

void Catalogue::makeTables() {
  std::string schema(kSchema);
  const std::string id = idColumn();
  // Ends because neither backend's column type contains the marker itself.
  for (size_t at; (at = schema.find("%ID%")) != std::string::npos;) schema.replace(at, 4, id);
  MutexLock lock(mutex_);
  size_t start = 0;
  while (start < schema.size()) {
    // Statements go out one at a time, since a prepared or parameterised query runs a single one.
    // The split is on every ';', so the schema must not have one inside a literal; the last
    // statement has none and runs to the end of the text.
    size_t end = schema.find(';', start);
    if (end == std::string::npos) end = schema.size();
    const std::string statement = schema.substr(start, end - start);
    // Two servers starting on one new database may both make a table: the one that comes
    // second finds it there on a second try.
    for (int attempt = 1;; ++attempt) {
      try {
        query(statement, {});
        break;
      } catch (const Exception&) {
        // Any failure is tried again at once, and the third is passed on. Repeating is harmless
        // because each statement says IF NOT EXISTS.
        if (attempt == 3) throw;
      }
    }
    start = end + 1;
  }
}

CatalogueDisc Catalogue::discFromRow(const std::vector<std::string>& row) {
  CatalogueDisc d;
  if (row.size() < 14) throw Exception("catalogue: short row");
  d.id = number(row[0]);
  d.writtenAt = row[1];
  d.server = row[2];
  d.writer = row[3];
  d.account = row[4];
  d.kind = row[5];
  d.medium = row[6];
  d.session = static_cast<int>(number(row[7]));
  d.volume = row[8];
  d.created = row[9];
  d.bytes = number(row[10]);
  d.result = row[11];
  d.verified = row[12];
  d.files = number(row[13]);
  return d;
}

int64_t Catalogue::addDisc(const CatalogueEntry& entry) {
  const CatalogueDisc& d = entry.disc;
  MutexLock lock(mutex_);
  // Outside the `try`: if the transaction never began, there is nothing to roll back. The lock
  // stays held until COMMIT or ROLLBACK, so no other thread's query slips into this transaction on
  // the shared connection.
  query(beginTransaction(), {});
  try {
    Rows id = query(
        "INSERT INTO discs (written_at, server, writer, account, kind, medium, session_number,"
        " volume, created, bytes, result, verified)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) RETURNING id",
        {d.writtenAt, d.server, d.writer, d.account, d.kind, d.medium, std::to_string(d.session),
         d.volume, d.created, std::to_string(d.bytes), d.result, d.verified});
    if (id.empty() || id[0].empty()) throw Exception("catalogue: no number for the disc");
    const std::string disc = id[0][0];
    for (const CatalogueFile& f : entry.files) {
      query("INSERT INTO files (disc, path, size, mtime, sha256) VALUES ($1, $2, $3, $4, $5)",
            {disc, f.path, std::to_string(f.size), std::to_string(f.mtime), f.sha256});
    }
    for (const CatalogueTrack& t : entry.tracks) {
      query("INSERT INTO tracks (disc, number, bytes, sha256) VALUES ($1, $2, $3, $4)",
            {disc, std::to_string(t.number), std::to_string(t.bytes), t.sha256});
    }
    // Still inside the `try`, so a commit that fails is rolled back and reported like a failed
    // insert.
    query("COMMIT", {});
    return number(disc);
  } catch (const Exception&) {
    try {
      query("ROLLBACK", {});
    } catch (const Exception&) {
      // The connection's failure is the reason that matters.
    }
    throw;
  }
}

std::vector<CatalogueDisc> Catalogue::discsWhere(const std::string& account,
                                                 const std::string& where,
                                                 std::vector<std::string> params, size_t limit) {
  // The account goes in front and shifts the caller's values by one: `findDisc` passes {volume,
  // created}, which become $2 and $3.
  params.insert(params.begin(), account);
  // The parentheses keep an OR in `where` from escaping the account condition. `where` becomes
  // part of the SQL text, so callers put user input in `params` only. The id settles the order of
  // discs written in the same second.
  std::string sql = std::string("SELECT ") + kDiscColumns +
                    " FROM discs d WHERE d.account = $1 AND (" + where +
                    ") ORDER BY d.written_at DESC, d.id DESC";
  // A limit of 0 means no limit.
  if (limit > 0) sql += " LIMIT " + std::to_string(limit);
  std::vector<CatalogueDisc> discs;
  for (const auto& row : query(sql, params)) discs.push_back(discFromRow(row));
  return discs;
}

bool Catalogue::isDatePrefix(const std::string& filter) {
  // YYYY, YYYY-MM, YYYY-MM-DD: digits, with a dash at 4 and 7.
  if (filter.size() != 4 && filter.size() != 7 && filter.size() != 10) return false;
  for (size_t i = 0; i < filter.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    // Checks the shape only: "2027-99" passes, and simply matches no disc written in a real month.
    if (dash ? filter[i] != '-' : (filter[i] < '0' || filter[i] > '9')) return false;
  }
  return true;
}

bool Catalogue::pathMatches(const std::string& pattern, const std::string& path) {
  // Without FNM_PATHNAME "*" crosses "/", so "*.csv" already matches "raw/run-17.csv" here.
  // "run-*.csv" does not, and matches below on "run-17.csv".
  if (::fnmatch(pattern.c_str(), path.c_str(), 0) == 0) return true;
  if (pattern.find('/') != std::string::npos) return false;
  const size_t slash = path.rfind('/');
  // Without a "/" the path is its own last component, which was tried above.
  if (slash == std::string::npos) return false;
  return ::fnmatch(pattern.c_str(), path.c_str() + slash + 1, 0) == 0;
}

std::vector<CatalogueDisc> Catalogue::listDiscs(const std::string& account,
                                                const std::string& filter) {
  // Discs of anonymous clients are stored with an empty account, so without this check an empty
  // account would list all of them.
  if (account.empty()) return {};
  MutexLock lock(mutex_);
  if (filter.empty()) return discsWhere(account, "1 = 1", {}, kMostLines);
  // Dates are tried first: "2027" selects by write date even if a volume has that name.
  if (isDatePrefix(filter)) {
    return discsWhere(account,
                      "substr(d.written_at, 1, " + std::to_string(filter.size()) + ") = $2",
                      {filter}, kMostLines);
  }
  // A shell pattern has no SQL form: the account's discs are matched here.
  std::vector<CatalogueDisc> matching;
  // Fetched without a limit, because a limit in SQL would count discs that the pattern then drops.
  for (CatalogueDisc& d : discsWhere(account, "1 = 1", {}, 0)) {
    if (::fnmatch(filter.c_str(), d.volume.c_str(), 0) != 0) continue;
    matching.push_back(std::move(d));
    if (matching.size() == kMostLines) break;
  }
  return matching;
}

std::vector<CatalogueDisc> Catalogue::findDisc(const std::string& account,
                                               const std::string& volume,
                                               const std::string& created) {
  if (account.empty()) return {};
  MutexLock lock(mutex_);
  return discsWhere(account, "d.volume = $2 AND d.created = $3", {volume, created}, kMostLines);
}

std::vector<CatalogueMatch> Catalogue::findFiles(const std::string& account,
                                                 const std::string& pattern) {
  if (account.empty()) return {};
  MutexLock lock(mutex_);
  // Gathers the matches by disc number; the order of the result comes from the disc query below,
  // newest first.
  std::map<int64_t, std::vector<CatalogueFile>> byDisc;
  const Rows rows = query(
      "SELECT f.disc, f.path, f.size, f.mtime, f.sha256 FROM files f JOIN discs d ON d.id = f.disc"
      " WHERE d.account = $1 ORDER BY f.disc, f.path",
      {account});
  for (const auto& row : rows) {
    if (row.size() < 5 || !pathMatches(pattern, row[1])) continue;
    byDisc[number(row[0])].push_back(CatalogueFile{row[1], number(row[2]), number(row[3]), row[4]});
  }
  std::vector<CatalogueMatch> matches;
  if (byDisc.empty()) return matches;
  size_t lines = 0;
  for (CatalogueDisc& d : discsWhere(account, "1 = 1", {}, 0)) {
    auto found = byDisc.find(d.id);
    if (found == byDisc.end()) continue;
    CatalogueMatch match{std::move(d), std::move(found->second)};
    // With 990 lines taken, a disc with 25 matching files keeps its first 10. The loop stops at
    // exactly `kMostLines`, so the subtraction cannot wrap and no disc is added with an empty
    // list.
    if (match.files.size() > kMostLines - lines) match.files.resize(kMostLines - lines);
    lines += match.files.size();
    matches.push_back(std::move(match));
    if (lines == kMostLines) break;
  }
  return matches;
}

std::optional<CatalogueManifest> Catalogue::manifest(const std::string& account, int64_t id) {
  if (account.empty()) return std::nullopt;
  MutexLock lock(mutex_);
  // The account is checked here, and the file and track queries below rely on it, as they select
  // by disc number alone.
  std::vector<CatalogueDisc> discs = discsWhere(account, "d.id = $2", {std::to_string(id)}, 1);
  if (discs.empty()) return std::nullopt;
  CatalogueManifest m;
  m.disc = std::move(discs.front());
  const std::string disc = std::to_string(m.disc.id);
  for (const auto& row :
       query("SELECT path, size, mtime, sha256 FROM files WHERE disc = $1", {disc})) {
    m.files.push_back(CatalogueFile{row[0], number(row[1]), number(row[2]), row[3]});
  }
  // By bytes, whatever collation the database has.
  std::sort(m.files.begin(), m.files.end(),
            [](const CatalogueFile& a, const CatalogueFile& b) { return a.path < b.path; });
  for (const auto& row : query("SELECT number, bytes, sha256 FROM tracks WHERE disc = $1"
                               " ORDER BY number",
                               {disc})) {
    m.tracks.push_back(CatalogueTrack{static_cast<int>(number(row[0])), number(row[1]), row[2]});
  }
  return m;
}
