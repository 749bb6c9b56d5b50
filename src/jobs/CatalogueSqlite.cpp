// The catalogue in a SQLite file.
#include <sqlite3.h>

#include <algorithm>

#include "core/Exception.h"
#include "core/String.h"
#include "jobs/Catalogue.h"
#include "jobs/CatalogueBackends.h"

namespace {

class SqliteCatalogue final : public Catalogue {
 public:
  explicit SqliteCatalogue(const std::string& path) {
    int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      throw Exception(String(("cannot open " + path + ": " + reason).c_str()));
    }
    // Several servers' processes may share the file: a writer waits for another's
    // transaction instead of failing at once.
    sqlite3_busy_timeout(db_, 5000);
    try {
      // WAL keeps the readers off the writer's back, and a transaction cut short by a kill
      // is never seen. synchronous=FULL syncs the log at each commit: a disc is written
      // minutes apart, and a disc acknowledged to the client must survive a power cut too
      // (NORMAL would only keep the database whole, perhaps without the last discs).
      MutexLock lock(mutex_);
      query("PRAGMA journal_mode=WAL", {});
      query("PRAGMA synchronous=FULL", {});
      query("PRAGMA foreign_keys=ON", {});
    } catch (...) {
      sqlite3_close(db_);
      throw;
    }
  }
  ~SqliteCatalogue() override { sqlite3_close(db_); }

 protected:
  const char* idColumn() const override { return "INTEGER PRIMARY KEY AUTOINCREMENT"; }
  // Takes the write lock at once: a transaction that would take it later may find another
  // server's in the way and fail without waiting for it.
  const char* beginTransaction() const override { return "BEGIN IMMEDIATE"; }

  Rows query(const std::string& sql, const std::vector<std::string>& params) override
      REQUIRES(mutex_) {
    // The parameters are written $1, $2, ...; SQLite numbers them ?1, ?2, ...
    std::string text = sql;
    std::replace(text.begin(), text.end(), '$', '?');
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, text.c_str(), -1, &statement, nullptr) != SQLITE_OK) fail();
    struct Finalizer {
      sqlite3_stmt* s;
      ~Finalizer() { sqlite3_finalize(s); }
    } finalizer{statement};
    for (size_t i = 0; i < params.size(); ++i) {
      if (sqlite3_bind_text(statement, static_cast<int>(i + 1), params[i].data(),
                            static_cast<int>(params[i].size()), SQLITE_TRANSIENT) != SQLITE_OK) {
        fail();
      }
    }
    Rows rows;
    for (;;) {
      const int rc = sqlite3_step(statement);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) fail();
      std::vector<std::string> row;
      const int columns = sqlite3_column_count(statement);
      for (int c = 0; c < columns; ++c) {
        const unsigned char* value = sqlite3_column_text(statement, c);
        row.emplace_back(value != nullptr ? reinterpret_cast<const char*>(value) : "");
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

 private:
  [[noreturn]] void fail() { throw Exception(String(sqlite3_errmsg(db_))); }

  sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<Catalogue> openSqliteCatalogue(const std::string& path) {
  return std::make_unique<SqliteCatalogue>(path);
}
