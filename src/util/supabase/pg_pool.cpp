#include "util/supabase/pg_pool.hpp"

#include "util/process_id.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "util/url.hpp"

namespace meterops::util::detail::pg {

namespace {

// What a server says when it did not keep a statement between requests
// (a pooler in transaction mode hands each request another session).
bool statements_not_kept(const PGresult* r) {
  const char* code = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  return code && (std::strcmp(code, "26000") == 0 || std::strcmp(code, "42P05") == 0);
}

// Names no other process or connection uses, so that a name found on a
// shared server session can only ever stand for the same text.
std::string statement_name(Conn& conn) {
  const std::string& process = util::process_token();
  static std::atomic<unsigned long> connections{0};
  if (conn.serial == 0) conn.serial = ++connections;
  return "meterops_" + process + "_" + std::to_string(conn.serial) + "_" + std::to_string(conn.statements.size() + 1);
}

std::mutex pools_mu;
std::map<std::string, std::shared_ptr<Pool>>& pools() {
  static auto* p = new std::map<std::string, std::shared_ptr<Pool>>();
  return *p;
}

}  // namespace

// libpq's messages on one line: log records and errors stay one line each.
std::string trim(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

Conn* Pool::acquire() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
  if (!idle_.empty()) {
    Conn* c = idle_.back();
    idle_.pop_back();
    if (PQstatus(c->pg) == CONNECTION_OK) return c;
    delete c;
    --open_;
  }
  ++open_;
  lock.unlock();
  std::string timeout = std::to_string(connect_timeout_seconds());
  const char* keys[] = {"dbname", "connect_timeout", "options", "application_name", nullptr};
  const char* values[] = {url_.c_str(), timeout.c_str(), "-c TimeZone=UTC", "meterops", nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 1);
  if (!c || PQstatus(c) != CONNECTION_OK) {
    std::string err = c ? valid_utf8(trim(PQerrorMessage(c))) : "out of memory";
    if (c) PQfinish(c);
    release_slot();
    throw ConnectError("cannot connect to the database at " + without_user_info(url_, UserInfo::mask_password) + ": " + err);
  }
  auto* conn = new Conn;
  conn->pg = c;
  return conn;
}

void Pool::release(Conn* c) {
  std::lock_guard lock(mu_);
  if (PQstatus(c->pg) == CONNECTION_OK && PQtransactionStatus(c->pg) == PQTRANS_IDLE) {
    idle_.push_back(c);
  } else {
    delete c;
    --open_;
  }
  cv_.notify_one();
}

ResultPtr exec_params(PGconn* c, const std::string& sql, const std::vector<const char*>& values) {
  return ResultPtr(PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                nullptr, 0),
                   &PQclear);
}

// Runs `sql` through a statement prepared on this connection when the pool
// allows it, unprepared otherwise. A statement the server refuses to prepare
// runs unprepared, so its error reads exactly as it always did.
ResultPtr exec_statement(Pool& pool, Conn& conn, const std::string& sql, const std::vector<const char*>& values) {
  if (!pool.prepare()) return exec_params(conn.pg, sql, values);
  auto it = conn.statements.find(sql);
  if (it == conn.statements.end()) {
    if (conn.statements.size() >= kMaxPreparedPerConnection) return exec_params(conn.pg, sql, values);
    std::string name = statement_name(conn);
    ResultPtr p(PQprepare(conn.pg, name.c_str(), sql.c_str(), static_cast<int>(values.size()), nullptr), &PQclear);
    if (!p || PQresultStatus(p.get()) != PGRES_COMMAND_OK) {
      if (PQstatus(conn.pg) != CONNECTION_OK) return p;
      if (statements_not_kept(p.get())) pool.stop_preparing();
      return exec_params(conn.pg, sql, values);
    }
    it = conn.statements.emplace(sql, std::move(name)).first;
  }
  ResultPtr r(PQexecPrepared(conn.pg, it->second.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                             nullptr, 0),
              &PQclear);
  // Not found: nothing ran, so running it unprepared is safe.
  if (r && PQresultStatus(r.get()) == PGRES_FATAL_ERROR && PQstatus(conn.pg) == CONNECTION_OK &&
      statements_not_kept(r.get())) {
    pool.stop_preparing();
    conn.statements.clear();
    return exec_params(conn.pg, sql, values);
  }
  return r;
}

const Catalog& Pool::catalog(PGconn* c, const std::string& schema) {
  std::lock_guard lock(catalog_mu_);
  auto it = catalogs_.find(schema);
  if (it != catalogs_.end()) return *it->second;
  auto j = run_json(c, catalog_sql(), {schema}, "catalog read", [](const char* text) { return Row::parse(text); });
  auto cat = std::make_unique<Catalog>(catalog_from_json(j));
  auto& ref = *cat;
  catalogs_[schema] = std::move(cat);
  return ref;
}

std::shared_ptr<Pool> shared_pool(const std::string& url) {
  std::lock_guard lock(pools_mu);
  auto& p = pools()[url];
  if (!p) p = std::make_shared<Pool>(url);
  return p;
}

}  // namespace meterops::util::detail::pg
