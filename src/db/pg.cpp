// Direct PostgreSQL through libpq. Each chain becomes one parameterised
// statement (values only ever travel as parameters) whose result is the
// JSON rows the REST interface would give: columns in select order,
// embedded resources through the catalog's foreign keys. Connections come
// from a small pool shared by every client of the same URL (pg_pool); the
// statements are built from the catalog (pg_sql).
#include <libpq-fe.h>

#include <functional>
#include <optional>

#include "engine/fiber.hpp"
#include "db/detail.hpp"
#include "db/pg_pool.hpp"
#include "db/pg_sql.hpp"
#include "util/text.hpp"

namespace meterops::util::detail {

namespace pg {
namespace {

class PgBackend : public Backend {
 public:
  explicit PgBackend(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  bool waits_in_fibers() const override { return true; }

  Response execute(const Query& q) override {
    if (q.method == "upsert" && q.body.empty()) return Response{};  // nothing to write
    std::string what = (q.method == "select"   ? "select from "
                        : q.method == "update" ? "update of "
                                               : "upsert into ") +
                       q.table;
    auto rows = [](const char* text) { return Row::parse(text, nullptr, false); };
    auto answer = [&](Row data) {
      if (data.is_discarded() || !data.is_array())
        throw GeneralError("database " + what + " gave rows that are not JSON");
      Response r;
      r.data = std::move(data);
      return r;
    };
    std::string schema = q.schema.value_or("public");
    // Every wait of the request, for a connection too, comes out of its time-out.
    auto deadline = request_deadline();
    // Many fibers at once: their statements share connections.
    if (util::in_fiber() && pool_->prepare()) {
      if (const Catalog* cat = pool_->cached_catalog(schema)) {
        Statement b = build_statement(*cat, schema, q);
        std::vector<const char*> values;
        values.reserve(b.params.size());
        for (const auto& p : b.params) values.push_back(p ? p->c_str() : nullptr);
        Pipelined done = pool_->pipelined(b.sql, values, what, deadline);
        if (done.ran) return answer(json_result(*pool_, *done.result, what, rows));
      }
    }
    Pool::Lease conn(*pool_, deadline, what);
    const Catalog& cat = pool_->catalog(*conn, schema, deadline);
    Statement b = build_statement(cat, schema, q);
    return answer(run_json(*pool_, *conn, b.sql, b.params, what, rows, true, deadline));
  }

  std::optional<std::vector<std::string>> lacking_privileges(const std::string& schema, const std::string& table,
                                                             const std::vector<std::string>& columns,
                                                             const std::string& privilege) override {
    // has_column_privilege holds for a column when the table's privilege or
    // the column's own is granted, to the role or to one it belongs to.
    static const std::string sql =
        "SELECT coalesce(json_agg(a.attname::text ORDER BY a.attnum), '[]')::text FROM pg_attribute a"
        " WHERE a.attrelid = (quote_ident($1) || '.' || quote_ident($2))::regclass AND a.attnum > 0"
        " AND NOT a.attisdropped AND (cardinality($3::text[]) = 0 OR a.attname = ANY($3::text[]))"
        " AND NOT has_column_privilege(a.attrelid, a.attnum, $4)";
    std::string names = "{";
    for (const auto& c : columns) {
      names += names.size() > 1 ? ",\"" : "\"";
      for (char ch : c) {
        if (ch == '"' || ch == '\\') names += '\\';
        names += ch;
      }
      names += '"';
    }
    names += "}";
    auto deadline = request_deadline();
    std::string what = "privilege check of " + table;
    Pool::Lease conn(*pool_, deadline, what);
    Row lacking = run_json(
        *pool_, *conn, sql, {schema, table, names, privilege}, what,
        [](const char* text) { return Row::parse(text, nullptr, false); }, false, deadline);
    if (lacking.is_discarded() || !lacking.is_array()) throw GeneralError("database " + what + " gave no list");
    std::vector<std::string> out;
    for (const auto& c : lacking) out.push_back(c.is_string() ? c.get<std::string>() : c.dump());
    return out;
  }

  // Rows as the server sends them (libpq's single-row mode): only the row
  // being handed over is ever parsed and held.
  void each(const Query& q, const std::function<void(Row&&)>& fn) override {
    if (q.method != "select") return Backend::each(q, fn);
    auto deadline = request_deadline();
    const std::string what = "select from " + q.table;
    // A read cut short leaves the connection busy: its release closes it.
    Pool::Lease conn(*pool_, deadline, what);
    PGconn* c = conn->pg;
    std::string schema = q.schema.value_or("public");
    Statement b = build_statement(pool_->catalog(*conn, schema, deadline), schema, q, false);
    const std::string& sql = b.sql;
    std::vector<const char*> values;
    values.reserve(b.params.size());
    for (const auto& p : b.params) values.push_back(p ? p->c_str() : nullptr);
    auto lost = [&] {
      return ConnectError("database connection lost during " + what + ": " + libpq_text(*pool_, PQerrorMessage(c)));
    };
    Wait wait(*pool_, *conn, what, deadline);
    if (!PQsendQueryParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                           0)) {
      if (PQstatus(c) != CONNECTION_OK) throw lost();
      throw GeneralError("database " + what + " failed: " + libpq_text(*pool_, PQerrorMessage(c)));
    }
    PQsetSingleRowMode(c);
    std::optional<std::string> failure;
    while (ResultPtr r = wait.next()) {
      auto st = PQresultStatus(r.get());
      if (st == PGRES_SINGLE_TUPLE) {
        if (failure) continue;  // drain, so the connection can be used again
        Row row = Row::parse(PQgetvalue(r.get(), 0, 0), nullptr, false);
        if (row.is_discarded() || !row.is_object()) {
          failure = "database " + what + " gave rows that are not JSON";
          continue;
        }
        r.reset();
        auto handed = Clock::now();
        fn(std::move(row));
        wait.extend(Clock::now() - handed);  // the caller's time, not the server's
      } else if (st != PGRES_TUPLES_OK && !failure) {
        if (PQstatus(c) != CONNECTION_OK) throw lost();
        failure = "database " + what + " failed: " + libpq_text(*pool_, PQresultErrorMessage(r.get()));
      }
    }
    if (PQstatus(c) != CONNECTION_OK) throw lost();
    if (failure) throw GeneralError(*failure);
  }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace
}  // namespace pg

std::shared_ptr<Backend> make_pg_backend(const CheckedUrl& url) {
  return std::make_shared<pg::PgBackend>(pg::shared_pool(url));
}

}  // namespace meterops::util::detail
