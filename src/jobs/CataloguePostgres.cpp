// The catalogue in a PostgreSQL database that several servers share.
#include <libpq-fe.h>

#include "core/Exception.h"
#include "core/String.h"
#include "jobs/Catalogue.h"
#include "jobs/CatalogueBackends.h"

namespace {

void quiet(void*, const char*) {}

class PostgresCatalogue final : public Catalogue {
 public:
  explicit PostgresCatalogue(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
    if (conn_ == nullptr) throw Exception("cannot connect to the catalogue's database");
    if (PQstatus(conn_) != CONNECTION_OK) {
      // The reason names the host, never the password of the URI.
      std::string reason = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw Exception(
          String(("cannot connect to the catalogue's database: " + trim(reason)).c_str()));
    }
    // "relation already exists, skipping" and the like are no news.
    PQsetNoticeProcessor(conn_, &quiet, nullptr);
  }
  ~PostgresCatalogue() override { PQfinish(conn_); }

 protected:
  const char* idColumn() const override { return "BIGSERIAL PRIMARY KEY"; }

  Rows query(const std::string& sql, const std::vector<std::string>& params) override
      REQUIRES(mutex_) {
    // A server restarted since the last disc: connect again (a transaction in course is
    // lost with the old connection, and fails on its next statement).
    if (PQstatus(conn_) != CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_UNKNOWN) {
      PQreset(conn_);
    }
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const std::string& p : params) values.push_back(p.c_str());
    PGresult* result = PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0);
    struct Clearer {
      PGresult* r;
      ~Clearer() { PQclear(r); }
    } clearer{result};
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      throw Exception(String(
          trim(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn_)).c_str()));
    }
    Rows rows;
    const int n = PQntuples(result);
    const int columns = PQnfields(result);
    for (int r = 0; r < n; ++r) {
      std::vector<std::string> row;
      for (int c = 0; c < columns; ++c) row.emplace_back(PQgetvalue(result, r, c));
      rows.push_back(std::move(row));
    }
    return rows;
  }

 private:
  static std::string trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text) {
      if (c == '\n') c = ' ';
    }
    return text;
  }

  PGconn* conn_;
};

}  // namespace

std::unique_ptr<Catalogue> openPostgresCatalogue(const std::string& uri) {
  return std::make_unique<PostgresCatalogue>(uri);
}
