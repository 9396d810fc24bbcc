#include "db/pg_pool.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>
#include <algorithm>
#include <random>
#include <thread>

#include "engine/fiber.hpp"
#include "util/process_id.hpp"
#include "db/detail.hpp"
#include "util/secrets.hpp"
#include "net/url.hpp"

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
  return "meterops_" + process + "_" + std::to_string(conn.serial) + "_" + std::to_string(++conn.named);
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
// a moment for it (a fiber lets its thread run the others meanwhile).
void send_cancel(PGcancel* cancel) {
  if (!cancel) return;
  if (cancels_waiting.load() >= kMaxCancelsWaiting) {
    PQfreeCancel(cancel);
    return;
  }
  // Shared with the thread: it may set the event long after the wait ended.
  auto done = std::make_shared<util::Event>();
  ++cancels_waiting;
  try {
    std::thread([cancel, done] {
      char err[256];
      PQcancel(cancel, err, sizeof err);
      PQfreeCancel(cancel);
      --cancels_waiting;
      done->set();
    }).detach();
  } catch (const std::system_error&) {
    PQfreeCancel(cancel);
    --cancels_waiting;
    return;
  }
  done->wait_until(Clock::now() + kCancelWait);
}

void cancel_statement(PGconn* c) {
  if (cancels_waiting.load() >= kMaxCancelsWaiting) return;
  send_cancel(PQgetCancel(c));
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

Pool::Pool(const CheckedUrl& url)
    : url_(url.url),
      shown_url_(url.shown),
      plan_(url.connection),
      max_(pool_size_setting()),
      prepare_(pg_prepare_setting()) {
  if (plan_.certificate_unverified) warn_unverified(url_, "the database URL");
}

Clock::time_point request_deadline() { return Clock::now() + std::chrono::seconds(request_timeout_seconds()); }

Conn* Pool::acquire(Clock::time_point deadline, const std::string& what) {
  auto none_free = [&] {
    return ConnectError("the database at " + shown_url_ + " did not answer within " +
                        std::to_string(request_timeout_seconds()) + " s during " + what + ": no connection came free");
  };
  std::unique_lock lock(mu_);
  while (idle_.empty() && open_ >= max_) {
    if (!waiters_.wait_until(lock, deadline) && idle_.empty() && open_ >= max_) throw none_free();
  }
  // Out of time as it came free: the next waiter takes it.
  if (Clock::now() >= deadline) {
    waiters_.wake_one();
    throw none_free();
  }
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
  // The request's own deadline bounds the attempt too: what it waited for a
  // connection is already spent.
  auto connect_by = Clock::now() + std::chrono::seconds(seconds);
  bool request_ends_first = deadline < connect_by;
  if (request_ends_first) connect_by = deadline;
  PGconn* c = PQconnectStartParams(keys.data(), values.data(), 1);
  bool timed_out = false;
  if (c && PQstatus(c) != CONNECTION_BAD) {
    auto st = PGRES_POLLING_WRITING;
    while (st != PGRES_POLLING_OK && st != PGRES_POLLING_FAILED) {
      bool reading = st == PGRES_POLLING_READING;
      if (!(reading && tls_pending(c)) && !wait_fd(PQsocket(c), reading ? POLLIN : POLLOUT, connect_by)) {
        timed_out = true;
        break;
      }
      st = PQconnectPoll(c);
    }
  }
  if (!c || timed_out || PQstatus(c) != CONNECTION_OK) {
    std::string err = !c                   ? "out of memory"
                      : !timed_out         ? libpq_text(*this, PQerrorMessage(c))
                      : request_ends_first ? "the database did not answer within " +
                                                 std::to_string(request_timeout_seconds()) + " s during " + what
                                           : "the database did not answer within " + timeout + " s";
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

Wait::Wait(Pool& pool, Conn& conn, const std::string& what, Clock::time_point deadline)
    : pool_(pool), conn_(conn), what_(what), deadline_(deadline) {}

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
// runs unprepared, so its error is the server's own for the statement.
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

const Catalog& Pool::catalog(Conn& c, const std::string& schema, Clock::time_point deadline) {
  {
    std::unique_lock lock(catalog_mu_);
    // Another thread may be reading it from a server that does not answer.
    bool free = true;
    while (catalog_busy_ && free) free = catalog_waiters_.wait_until(lock, deadline);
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
      *this, c, catalog_sql(), {schema}, "catalog read", [](const char* text) { return Row::parse(text); }, false,
      deadline);
  auto cat = std::make_unique<Catalog>(catalog_from_json(j));
  std::lock_guard lock(catalog_mu_);
  auto& ref = *cat;
  catalogs_[schema] = std::move(cat);
  return ref;
}

const Catalog* Pool::cached_catalog(const std::string& schema) {
  std::lock_guard lock(catalog_mu_);
  auto it = catalogs_.find(schema);
  return it == catalogs_.end() ? nullptr : it->second.get();
}

// A statement sent on a shared connection, and what came back for it.
struct PipeWaiter {
  std::vector<ResultPtr> results;  // in order, the synchronisation point left out
  std::string preparing;           // the SQL text this statement prepares
  bool named = false;              // runs a statement prepared earlier
  bool done = false;
  bool again = false;  // to run once more on a connection of its own
  bool lead = false;   // handed the reading for all
  enum class Failure { none, timeout, lost } failure = Failure::none;
  std::string lost_message;
  util::Event* wake = nullptr;  // while it waits
};

struct Pipe {
  Conn* conn = nullptr;
  std::deque<std::shared_ptr<PipeWaiter>> queue;  // in the order sent
  bool leading = false;                           // a waiter reads for all
  bool failed = false;
};

namespace {

// Statements waiting on one shared connection before another is opened for
// the next ones: enough to keep each server process busy, few enough that
// a statement does not queue long behind others.
constexpr std::size_t kPipeDepth = 8;

}  // namespace

std::shared_ptr<Pipe> Pool::join_pipe(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                                      const std::string& what) {
  std::shared_ptr<Pipe> best;
  for (auto& p : pipes_) {
    if (!best || p->queue.size() < best->queue.size()) best = p;
  }
  if (best && best->queue.size() < kPipeDepth) return best;
  if (idle_.empty() && open_ >= max_) return best;  // none: the caller waits for a connection
  lock.unlock();
  Conn* c = acquire(deadline, what);
  if (!PQenterPipelineMode(c->pg)) {
    release(c);
    lock.lock();
    return best;
  }
  lock.lock();
  auto p = std::make_shared<Pipe>();
  p->conn = c;
  pipes_.push_back(p);
  return p;
}

// Takes an idle shared connection out of use: back to the pool's idle list
// in its usual mode, or closed when it failed.
void Pool::retire(const std::shared_ptr<Pipe>& p, std::unique_lock<std::mutex>& lock) {
  if (auto it = std::find(pipes_.begin(), pipes_.end(), p); it != pipes_.end()) pipes_.erase(it);
  Conn* c = std::exchange(p->conn, nullptr);
  if (!c) return;
  if (p->failed || !PQexitPipelineMode(c->pg)) c->broken = true;
  lock.unlock();
  release(c);
  lock.lock();
}

Pipelined Pool::pipelined(const std::string& sql, const std::vector<const char*>& values, const std::string& what,
                          Clock::time_point deadline) {
  Pipelined out;
  std::unique_lock lock(mu_);
  std::shared_ptr<Pipe> p = join_pipe(lock, deadline, what);
  if (!p) return out;
  Conn& conn = *p->conn;
  PGconn* c = conn.pg;
  auto w = std::make_shared<PipeWaiter>();
  p->queue.push_back(w);
  bool lead = !p->leading;
  p->leading = true;

  // Everything waiting on the connection fails alike: its answers can no
  // longer be told apart.
  auto fail = [&](PipeWaiter::Failure why) {
    p->failed = true;
    conn.broken = true;
    std::string message = why == PipeWaiter::Failure::lost ? libpq_text(*this, PQerrorMessage(c)) : "";
    for (auto& q : p->queue) {
      q->failure = why;
      q->lost_message = message;
      q->done = true;
      if (q->wake) q->wake->set();
    }
    p->queue.clear();
    if (auto it = std::find(pipes_.begin(), pipes_.end(), p); it != pipes_.end()) pipes_.erase(it);
    if (why == PipeWaiter::Failure::timeout) {
      PGcancel* cancel = PQgetCancel(c);
      lock.unlock();
      send_cancel(cancel);
      lock.lock();
    }
  };
  // The statement's results are all in: what its preparing showed.
  auto complete = [&](PipeWaiter& q) {
    if (!q.preparing.empty()) {
      auto node = conn.preparing.extract(q.preparing);
      const PGresult* prepared = q.results.empty() ? nullptr : q.results.front().get();
      if (prepared && PQresultStatus(prepared) == PGRES_COMMAND_OK) {
        conn.statements.insert(std::move(node));
      } else {
        if (statements_not_kept(prepared)) stop_preparing();
        q.again = true;  // it did not run; on its own connection its error is the statement's own
      }
    } else if (q.named && !q.results.empty() && statements_not_kept(q.results.back().get())) {
      stop_preparing();  // not found: nothing ran, so running it unprepared is safe
      conn.statements.clear();
      q.again = true;
    }
    q.done = true;
    if (q.wake) q.wake->set();
  };

  int n = static_cast<int>(values.size());
  int sent;
  auto known = prepare() ? conn.statements.find(sql) : conn.statements.end();
  if (known != conn.statements.end()) {
    w->named = true;
    sent = PQsendQueryPrepared(c, known->second.c_str(), n, values.data(), nullptr, nullptr, 0);
  } else if (prepare() && !conn.preparing.count(sql) &&
             conn.statements.size() + conn.preparing.size() < kMaxPreparedPerConnection) {
    const std::string& name = conn.preparing.emplace(sql, statement_name(conn)).first->second;
    w->preparing = sql;
    sent = PQsendPrepare(c, name.c_str(), sql.c_str(), n, nullptr) &&
           PQsendQueryPrepared(c, name.c_str(), n, values.data(), nullptr, nullptr, 0);
  } else {
    sent = PQsendQueryParams(c, sql.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
  }
  if (!sent || !PQpipelineSync(c)) fail(PipeWaiter::Failure::lost);

  while (!w->done) {
    if (!lead) {
      util::Event woken;
      w->wake = &woken;
      lock.unlock();
      bool in_time = woken.wait_until(deadline);
      lock.lock();
      w->wake = nullptr;
      if (w->done) break;
      if (w->lead) {
        lead = true;
      } else if (!in_time) {
        fail(PipeWaiter::Failure::timeout);
      }
      continue;
    }
    // Reading for everyone waiting: send what is left, wait for answers,
    // hand each statement its results up to its synchronisation point.
    int unsent = PQflush(c);
    if (unsent < 0) {
      fail(PipeWaiter::Failure::lost);
      break;
    }
    bool pending = tls_pending(c);
    int fd = PQsocket(c);
    lock.unlock();
    bool ready = pending || wait_fd(fd, static_cast<short>(POLLIN | (unsent > 0 ? POLLOUT : 0)), deadline);
    lock.lock();
    if (w->done) break;  // failed meanwhile by a waiter out of time
    if (!ready) {
      fail(PipeWaiter::Failure::timeout);
      break;
    }
    if (!PQconsumeInput(c)) {
      fail(PipeWaiter::Failure::lost);
      break;
    }
    int nothing = 0;  // two in a row: nothing more has come yet
    while (!p->queue.empty() && !PQisBusy(c) && nothing < 2) {
      PGresult* r = PQgetResult(c);
      if (!r) {
        ++nothing;
        continue;
      }
      nothing = 0;
      PipeWaiter& front = *p->queue.front();
      if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) {
        PQclear(r);
        auto keep = std::move(p->queue.front());
        p->queue.pop_front();
        complete(front);
      } else {
        front.results.emplace_back(r, &PQclear);
      }
    }
    if (PQstatus(c) == CONNECTION_BAD) fail(PipeWaiter::Failure::lost);
  }
  if (lead) {
    p->leading = false;
    if (!p->queue.empty()) {
      auto& next = *p->queue.front();
      next.lead = true;
      p->leading = true;
      if (next.wake) next.wake->set();
    }
  }
  if (p->queue.empty() && !p->leading) retire(p, lock);
  lock.unlock();
  switch (w->failure) {
    case PipeWaiter::Failure::timeout:
      throw ConnectError("the database at " + shown_url_ + " did not answer within " +
                         std::to_string(request_timeout_seconds()) + " s during " + what);
    case PipeWaiter::Failure::lost:
      throw ConnectError("database connection lost during " + what + ": " + w->lost_message);
    case PipeWaiter::Failure::none:
      break;
  }
  if (w->again || w->results.empty()) return out;
  out.ran = true;
  out.result = std::move(w->results.back());
  return out;
}

std::shared_ptr<Pool> shared_pool(const CheckedUrl& url) {
  std::lock_guard lock(pools_mu);
  auto& p = pools()[url.url];
  if (!p) p = std::make_shared<Pool>(url);
  return p;
}

}  // namespace meterops::util::detail::pg
