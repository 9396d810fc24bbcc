// The direct backend's connections: a small pool per database URL, the
// statements prepared on each connection, and running a statement whose one
// value is JSON text. Every wait is bounded: a request's waits (for a free
// connection, connecting, its statements) all end within
// SUPABASE_TIMEOUT_SECONDS of its start, and connecting within
// SUPABASE_CONNECT_TIMEOUT_SECONDS as well (a frozen server still takes TCP
// traffic, so nothing else would end the wait). Internal to the database
// client.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/errors.hpp"
#include "engine/fiber.hpp"
#include "db/pg_sql.hpp"
#include "db/pg_url.hpp"
#include "util/text.hpp"

namespace meterops::util::detail {
struct CheckedUrl;
}  // namespace meterops::util::detail

namespace meterops::util::detail::pg {

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;
using Clock = std::chrono::steady_clock;

// When a request starting now must have ended: SUPABASE_TIMEOUT_SECONDS on.
Clock::time_point request_deadline();

// libpq's messages on one line: log records and errors stay one line each.
std::string trim(const std::string& s);

class Pool;
// A message of libpq about `pool`'s connections as errors show it: one
// line, valid UTF-8, secrets masked (util::mask_secrets).
std::string libpq_text(const Pool& pool, const char* message);

// A pooled connection and the statements prepared on it (SQL text -> name).
// Jobs send the same few statement shapes for every meter; preparing them
// once per connection spares the server parsing and planning each time.
struct Conn {
  PGconn* pg = nullptr;
  unsigned long serial = 0;  // for statement names, given at the first one
  unsigned long named = 0;   // statement names given on it
  std::unordered_map<std::string, std::string> statements;
  // Being prepared in a shared pipeline: the others run the text unprepared
  // meanwhile.
  std::unordered_map<std::string, std::string> preparing;
  // A statement on it got no answer in time: its answer may still come, so
  // the connection is closed, never handed out again.
  bool broken = false;
  ~Conn() { PQfinish(pg); }
};

// Statements kept per connection: shapes that vary with the data (a list
// of N values, N upsert rows) would otherwise pile up on the server.
constexpr std::size_t kMaxPreparedPerConnection = 64;

struct Pipe;

// What Pool::pipelined gives: the statement's last result, or nothing when
// it did not run there (no shared connection could be had, or it has to run
// again on a connection of its own: its statement could not be prepared).
struct Pipelined {
  bool ran = false;
  ResultPtr result{nullptr, &PQclear};
};

class Pool {
 public:
  // For a URL plan_database has checked and planned: nothing is checked here.
  explicit Pool(const CheckedUrl& url);

  // A connection of the pool for the request `what`, opened when none is
  // idle and fewer than the pool's size are open. ConnectError (without the
  // password) when none comes free by `deadline` (the request's), or the
  // database cannot be reached or does not finish the start of a session
  // within the connect time-out or by `deadline`: with a frozen server,
  // waiting requests each give up at their own deadline instead of queueing
  // for connect attempts one after another.
  Conn* acquire(Clock::time_point deadline, const std::string& what);

  // Back to the idle list, or closed when it is broken or inside a
  // transaction (a read cut short).
  void release(Conn* c);

  // acquire() for a scope: the connection goes back (release) at its end,
  // however the scope is left.
  class Lease {
   public:
    Lease(Pool& pool, Clock::time_point deadline, const std::string& what)
        : pool_(pool), conn_(pool.acquire(deadline, what)) {}
    ~Lease() { pool_.release(conn_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_; }

   private:
    Pool& pool_;
    Conn* conn_;
  };

  // The catalog of `schema`, read once through `c`, by `deadline`.
  const Catalog& catalog(Conn& c, const std::string& schema, Clock::time_point deadline);
  // The catalog of `schema` when it was read already; null otherwise.
  const Catalog* cached_catalog(const std::string& schema);

  // Runs one statement on a connection that fibers share in libpq's
  // pipeline mode: each statement its own synchronisation point (its own
  // transaction, its error its own), the answers taken in order by whichever
  // waiting fiber reads for all. A busy fleet run keeps a few connections
  // busy instead of waking a server process for every statement. Waits and
  // errors as a connection of its own would have them: ConnectError when
  // the server does not answer by `deadline` or the connection is lost
  // (every statement then waiting on it fails alike).
  Pipelined pipelined(const std::string& sql, const std::vector<const char*>& values, const std::string& what,
                      Clock::time_point deadline);
  const std::string& url() const { return url_; }
  // The URL as messages show it: no password, no query.
  const std::string& shown_url() const { return shown_url_; }
  // The URL's secrets, hidden in libpq's messages.
  const std::vector<std::string>& secrets() const { return plan_.secrets; }

  // Off by setting, or for good once the server shows it does not keep
  // statements between requests (a pooler in transaction mode).
  bool prepare() const { return prepare_.load(std::memory_order_relaxed); }
  void stop_preparing() { prepare_.store(false, std::memory_order_relaxed); }

 private:
  void release_slot() {
    std::lock_guard lock(mu_);
    --open_;
    waiters_.wake_one();
  }

  std::string url_;
  std::string shown_url_;
  ConnectionPlan plan_;
  std::size_t max_;
  std::mutex mu_;
  util::WaitQueue waiters_;  // for a connection: fibers and threads alike
  std::vector<Conn*> idle_;
  std::size_t open_ = 0;
  std::atomic<bool> prepare_;
  // One catalog read at a time, waited for with a time limit. A flag under a
  // mutex rather than std::timed_mutex: its timed lock (pthread_mutex_clocklock)
  // is invisible to GCC 12's ThreadSanitizer, which then reports every unlock;
  // and a fiber must wait without holding its thread.
  std::mutex catalog_mu_;
  util::WaitQueue catalog_waiters_;  // fibers and threads alike
  bool catalog_busy_ = false;
  std::map<std::string, std::unique_ptr<Catalog>> catalogs_;
  // Connections in pipeline mode that take more statements, under mu_.
  std::vector<std::shared_ptr<Pipe>> pipes_;
  std::shared_ptr<Pipe> join_pipe(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                                  const std::string& what);
  void retire(const std::shared_ptr<Pipe>& p, std::unique_lock<std::mutex>& lock);
};

// One statement's waits for the server, all by the request's deadline
// (time the caller spends with a streamed row is not counted).
// Past that the server is asked to cancel the statement (without waiting
// on a server that does not answer), the connection is marked broken, and
// ConnectError says the database did not answer: a write may or may not
// have been carried out, so the caller reads back.
class Wait {
 public:
  Wait(Pool& pool, Conn& conn, const std::string& what, Clock::time_point deadline);

  // The next result of what was sent on the connection, as PQgetResult
  // gives it; null when there is none or the connection was lost
  // (PQerrorMessage then says why).
  ResultPtr next();
  // The last result, as PQexecParams gives it.
  ResultPtr last();
  // Time the caller spent that is not the server's.
  void extend(Clock::duration d) { deadline_ += d; }

 private:
  [[noreturn]] void expire();

  Pool& pool_;
  Conn& conn_;
  const std::string& what_;
  Clock::time_point deadline_;
};

ResultPtr exec_params(Wait& wait, PGconn* c, const std::string& sql, const std::vector<const char*>& values);

// Runs `sql` through a statement prepared on this connection when the pool
// allows it, unprepared otherwise.
ResultPtr exec_statement(Wait& wait, Pool& pool, Conn& conn, const std::string& sql,
                         const std::vector<const char*>& values);

// The statement's one value, JSON text, handed to `parse` straight from the
// result; GeneralError with the server's message when the statement failed.
template <class Parse>
auto json_result(const Pool& pool, const PGresult& r, const std::string& what, Parse parse) {
  if (PQresultStatus(&r) != PGRES_TUPLES_OK) {
    throw GeneralError("database " + what + " failed: " + libpq_text(pool, PQresultErrorMessage(&r)));
  }
  if (PQntuples(&r) < 1 || PQgetisnull(&r, 0, 0)) return parse("[]");
  return parse(PQgetvalue(&r, 0, 0));
}

// Runs a statement whose one value is JSON text and hands that text to
// `parse` straight from the result, without a copy. With `prepared` the
// statement goes through the connection's prepared statements.
template <class Parse>
auto run_json(Pool& pool, Conn& conn, const std::string& sql, const std::vector<std::optional<std::string>>& params,
              const std::string& what, Parse parse, bool prepared, Clock::time_point deadline) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  PGconn* c = conn.pg;
  Wait wait(pool, conn, what, deadline);
  ResultPtr r = prepared ? exec_statement(wait, pool, conn, sql, values) : exec_params(wait, c, sql, values);
  auto st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
  if (st != PGRES_TUPLES_OK) {
    if (PQstatus(c) != CONNECTION_OK) {
      throw ConnectError("database connection lost during " + what + ": " + libpq_text(pool, PQerrorMessage(c)));
    }
    if (!r) throw GeneralError("database " + what + " failed: " + libpq_text(pool, PQerrorMessage(c)));
  }
  return json_result(pool, *r, what, parse);
}

// The pool every client of the URL shares.
std::shared_ptr<Pool> shared_pool(const CheckedUrl& url);

}  // namespace meterops::util::detail::pg
