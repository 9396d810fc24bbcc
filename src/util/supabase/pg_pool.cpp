#include "util/supabase/pg_pool.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "util/fiber.hpp"
#include "util/process_id.hpp"
#include "util/secrets.hpp"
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

// Bytes TLS has read and decrypted but libpq not yet taken: the socket
// shows nothing for them, so waiting on it could miss them.
bool tls_pending(PGconn* c) {
  auto* ssl = static_cast<SSL*>(PQsslStruct(c, "OpenSSL"));
  return ssl && SSL_pending(ssl) > 0;
}

// Cancel requests still waiting for a server that took them and never
// answered; past a few, a timed-out statement is not cancelled at all.
std::atomic<int> cancels_waiting{0};
constexpr int kMaxCancelsWaiting = 8;
constexpr auto kCancelWait = std::chrono::seconds(1);

// Asks the server to stop the statement `c` runs. The request is a new
// connection to the same server, which a frozen one accepts and never
// answers, so it runs on a thread of its own and the caller waits at most
// a moment for it.
void cancel_statement(PGconn* c) {
  if (cancels_waiting.load() >= kMaxCancelsWaiting) return;
  PGcancel* cancel = PQgetCancel(c);
  if (!cancel) return;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<State>();
  ++cancels_waiting;
  try {
    std::thread([cancel, state] {
      char err[256];
      PQcancel(cancel, err, sizeof err);
      PQfreeCancel(cancel);
      --cancels_waiting;
      std::lock_guard lock(state->mu);
      state->done = true;
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    PQfreeCancel(cancel);
    --cancels_waiting;
    return;
  }
  std::unique_lock lock(state->mu);
  state->cv.wait_for(lock, kCancelWait, [&] { return state->done; });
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

std::string libpq_text(const Pool& pool, const char* message) {
  return valid_utf8(trim(mask_secrets(message ? message : "", pool.secrets())));
}

Pool::Pool(std::string url)
    : url_(std::move(url)),
      shown_url_(mask_url(url_)),
      plan_(plan_connection(url_, "the database URL")),
      max_(pool_size_setting()),
      prepare_(pg_prepare_setting()) {
  if (plan_.certificate_unverified) warn_unverified(url_, "the database URL");
}

Conn* Pool::acquire() {
  std::unique_lock lock(mu_);
  while (idle_.empty() && open_ >= max_) waiters_.wait(lock);
  if (!idle_.empty()) {
    Conn* c = idle_.back();
    idle_.pop_back();
    if (PQstatus(c->pg) == CONNECTION_OK) return c;
    delete c;
    --open_;
  }
  ++open_;
  lock.unlock();
  // Started and driven here, not by PQconnectdb: libpq's own connect_timeout
  // counts whole seconds (at least 2) for each address in turn.
  long seconds = connect_timeout_seconds();
  std::string timeout = std::to_string(seconds);
  // The URL first; what follows takes precedence over its own keywords.
  std::vector<const char*> keys = {"dbname"};
  std::vector<const char*> values = {url_.c_str()};
  for (const auto& [k, v] : plan_.extra) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  for (auto [k, v] : {std::pair{"connect_timeout", timeout.c_str()}, std::pair{"options", "-c TimeZone=UTC"},
                      std::pair{"application_name", "meterops"}}) {
    keys.push_back(k);
    values.push_back(v);
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* c = PQconnectStartParams(keys.data(), values.data(), 1);
  bool timed_out = false;
  if (c && PQstatus(c) != CONNECTION_BAD) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    auto st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
      bool reading = st == PGRES_POLLING_READING;
      if (!(reading && tls_pending(c)) && !wait_fd(PQsocket(c), reading ? POLLIN : POLLOUT, deadline)) {
        timed_out = true;
        break;
      }
      st = PQconnectPoll(c);
    }
  }
  if (!c || timed_out || PQstatus(c) != CONNECTION_OK) {
    std::string err = !c          ? "out of memory"
                      : timed_out ? "the database did not answer within " + timeout + " s"
                                  : libpq_text(*this, PQerrorMessage(c));
    if (c) PQfinish(c);
    release_slot();
    throw ConnectError("cannot connect to the database at " + shown_url_ + ": " + err);
  }
  // Sends never block on a server that stopped reading; every wait is ours.
  PQsetnonblocking(c, 1);
  auto* conn = new Conn;
  conn->pg = c;
  return conn;
}

void Pool::release(Conn* c) {
  std::lock_guard lock(mu_);
  if (!c->broken && PQstatus(c->pg) == CONNECTION_OK && PQtransactionStatus(c->pg) == PQTRANS_IDLE) {
    idle_.push_back(c);
  } else {
    delete c;
    --open_;
  }
  waiters_.wake_one();
}

Wait::Wait(Pool& pool, Conn& conn, const std::string& what)
    : pool_(pool),
      conn_(conn),
      what_(what),
      deadline_(Clock::now() + std::chrono::seconds(request_timeout_seconds())) {}

ResultPtr Wait::next() {
  PGconn* c = conn_.pg;
  for (;;) {
    if (PQstatus(c) == CONNECTION_BAD) return ResultPtr(nullptr, &PQclear);
    int unsent = PQflush(c);  // 0: all sent; 1: more to send; -1: failed (the read side tells why)
    if (unsent <= 0 && !PQisBusy(c)) {
      if (PQstatus(c) == CONNECTION_BAD) return ResultPtr(nullptr, &PQclear);
      return ResultPtr(PQgetResult(c), &PQclear);
    }
    if (!tls_pending(c) && !wait_fd(PQsocket(c), static_cast<short>(POLLIN | (unsent > 0 ? POLLOUT : 0)), deadline_)) {
      expire();
    }
    PQconsumeInput(c);  // a failure shows in PQstatus
  }
}

ResultPtr Wait::last() {
  ResultPtr last(nullptr, &PQclear);
  while (ResultPtr r = next()) {
    last = std::move(r);
    if (PQstatus(conn_.pg) == CONNECTION_BAD) break;
  }
  return last;
}

void Wait::expire() {
  conn_.broken = true;
  cancel_statement(conn_.pg);
  throw ConnectError("the database at " + pool_.shown_url() + " did not answer within " +
                     std::to_string(request_timeout_seconds()) + " s during " + what_);
}

ResultPtr exec_params(Wait& wait, PGconn* c, const std::string& sql, const std::vector<const char*>& values) {
  if (!PQsendQueryParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                         0)) {
    return ResultPtr(nullptr, &PQclear);
  }
  return wait.last();
}

// Runs `sql` through a statement prepared on this connection when the pool
// allows it, unprepared otherwise. A statement the server refuses to prepare
// runs unprepared, so its error reads exactly as it always did.
ResultPtr exec_statement(Wait& wait, Pool& pool, Conn& conn, const std::string& sql,
                         const std::vector<const char*>& values) {
  if (!pool.prepare()) return exec_params(wait, conn.pg, sql, values);
  auto it = conn.statements.find(sql);
  if (it == conn.statements.end()) {
    if (conn.statements.size() >= kMaxPreparedPerConnection) return exec_params(wait, conn.pg, sql, values);
    std::string name = statement_name(conn);
    ResultPtr p(nullptr, &PQclear);
    if (PQsendPrepare(conn.pg, name.c_str(), sql.c_str(), static_cast<int>(values.size()), nullptr)) p = wait.last();
    if (!p || PQresultStatus(p.get()) != PGRES_COMMAND_OK) {
      if (PQstatus(conn.pg) != CONNECTION_OK) return p;
      if (statements_not_kept(p.get())) pool.stop_preparing();
      return exec_params(wait, conn.pg, sql, values);
    }
    it = conn.statements.emplace(sql, std::move(name)).first;
  }
  ResultPtr r(nullptr, &PQclear);
  if (PQsendQueryPrepared(conn.pg, it->second.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr,
                          0)) {
    r = wait.last();
  }
  // Not found: nothing ran, so running it unprepared is safe.
  if (r && PQresultStatus(r.get()) == PGRES_FATAL_ERROR && PQstatus(conn.pg) == CONNECTION_OK &&
      statements_not_kept(r.get())) {
    pool.stop_preparing();
    conn.statements.clear();
    return exec_params(wait, conn.pg, sql, values);
  }
  return r;
}

const Catalog& Pool::catalog(Conn& c, const std::string& schema) {
  {
    std::unique_lock lock(catalog_mu_);
    // Another thread may be reading it from a server that does not answer.
    auto until = Clock::now() + std::chrono::seconds(request_timeout_seconds());
    bool free = true;
    while (catalog_busy_ && free) free = catalog_waiters_.wait_until(lock, until);
    if (catalog_busy_) {
      throw ConnectError("the database at " + shown_url_ + " did not answer within " +
                         std::to_string(request_timeout_seconds()) + " s during catalog read");
    }
    auto it = catalogs_.find(schema);
    if (it != catalogs_.end()) return *it->second;
    catalog_busy_ = true;
  }
  struct Done {
    Pool& pool;
    ~Done() {
      std::lock_guard lock(pool.catalog_mu_);
      pool.catalog_busy_ = false;
      pool.catalog_waiters_.wake_all();
    }
  } done{*this};
  auto j = run_json(
      *this, c, catalog_sql(), {schema}, "catalog read", [](const char* text) { return Row::parse(text); }, false);
  auto cat = std::make_unique<Catalog>(catalog_from_json(j));
  std::lock_guard lock(catalog_mu_);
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
