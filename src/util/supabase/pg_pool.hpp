// The direct backend's connections: a small pool per database URL, the
// statements prepared on each connection, and running a statement whose one
// value is JSON text. Internal to the database client.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/errors.hpp"
#include "util/supabase/pg_sql.hpp"
#include "util/text.hpp"

namespace meterops::util::detail::pg {

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// libpq's messages on one line: log records and errors stay one line each.
std::string trim(const std::string& s);

// A pooled connection and the statements prepared on it (SQL text -> name).
// Jobs send the same few statement shapes for every meter; preparing them
// once per connection spares the server parsing and planning each time.
struct Conn {
  PGconn* pg = nullptr;
  unsigned long serial = 0;  // for statement names, given at the first one
  std::unordered_map<std::string, std::string> statements;
  ~Conn() { PQfinish(pg); }
};

// Statements kept per connection: shapes that vary with the data (a list
// of N values, N upsert rows) would otherwise pile up on the server.
constexpr std::size_t kMaxPreparedPerConnection = 64;

class Pool {
 public:
  explicit Pool(std::string url) : url_(std::move(url)), max_(pool_size_setting()), prepare_(pg_prepare_setting()) {}

  // A connection of the pool, opened when none is idle and fewer than the
  // pool's size are open; ConnectError (without the password) when the
  // database cannot be reached.
  Conn* acquire();

  // Back to the idle list, or closed when it is broken or inside a
  // transaction (a read cut short).
  void release(Conn* c);

  // The catalog of `schema`, read once through `c`.
  const Catalog& catalog(PGconn* c, const std::string& schema);
  const std::string& url() const { return url_; }

  // Off by setting, or for good once the server shows it does not keep
  // statements between requests (a pooler in transaction mode).
  bool prepare() const { return prepare_.load(std::memory_order_relaxed); }
  void stop_preparing() { prepare_.store(false, std::memory_order_relaxed); }

 private:
  void release_slot() {
    std::lock_guard lock(mu_);
    --open_;
    cv_.notify_one();
  }

  std::string url_;
  std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn*> idle_;
  std::size_t open_ = 0;
  std::atomic<bool> prepare_;
  std::mutex catalog_mu_;
  std::map<std::string, std::unique_ptr<Catalog>> catalogs_;
};

ResultPtr exec_params(PGconn* c, const std::string& sql, const std::vector<const char*>& values);

// Runs `sql` through a statement prepared on this connection when the pool
// allows it, unprepared otherwise.
ResultPtr exec_statement(Pool& pool, Conn& conn, const std::string& sql, const std::vector<const char*>& values);

// Runs a statement whose one value is JSON text and hands that text to
// `parse` straight from the result, without a copy. With `pool` and `conn`
// the statement goes through the connection's prepared statements.
template <class Parse>
auto run_json(PGconn* c, const std::string& sql, const std::vector<std::optional<std::string>>& params,
              const std::string& what, Parse parse, Pool* pool = nullptr, Conn* conn = nullptr) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  ResultPtr r = pool && conn ? exec_statement(*pool, *conn, sql, values) : exec_params(c, sql, values);
  auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_TUPLES_OK) {
    if (PQstatus(c) != CONNECTION_OK) {
      throw ConnectError("database connection lost during " + what + ": " + valid_utf8(trim(PQerrorMessage(c))));
    }
    throw GeneralError("database " + what + " failed: " +
                       valid_utf8(trim(r ? PQresultErrorMessage(r.get()) : PQerrorMessage(c))));
  }
  if (PQntuples(r.get()) < 1 || PQgetisnull(r.get(), 0, 0)) return parse("[]");
  return parse(PQgetvalue(r.get(), 0, 0));
}

// The pool every client of `url` shares.
std::shared_ptr<Pool> shared_pool(const std::string& url);

}  // namespace meterops::util::detail::pg
