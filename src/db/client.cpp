/*
 * Turns a chain of builder calls into one detail::Query and hands it to a Backend chosen by the
 * URL scheme, with helpers that unpack the JSON array a Response carries. plan_database checks a
 * URL once into a shared CheckedUrl, and make_backend and supa_client build a REST or direct
 * backend from it. Client::table starts a QueryBuilder that carries the client's schema. execute
 * and each check the query, then either call a backend that waits in fibers directly or run the
 * call on a blocking thread under a DeadlineScope, so the time-out counts from the call. Each
 * setting is read once into a function-local static, and load_database_settings forces all of them
 * early.
 */
#include "db/client.hpp"

#include <chrono>
#include <fstream>

#include "engine/fiber.hpp"
#include "engine/outage.hpp"
#include "util/secrets.hpp"
#include "util/service_url.hpp"
#include "util/settings.hpp"
#include "db/detail.hpp"
#include "db/pg_url.hpp"
#include "util/text.hpp"
#include "net/url.hpp"

namespace meterops::util {

std::vector<Row> as_list(const Response& response) {
  std::vector<Row> rows;
  // Data that is not an array gives an empty list rather than an error.
  if (response.data.is_array()) {
    rows.reserve(response.data.size());
    for (const auto& r : response.data) rows.push_back(r);
  }
  return rows;
}

std::vector<Row> as_list(Response&& response) {
  std::vector<Row> rows;
  if (response.data.is_array()) {
    // The response is an rvalue nobody reads again, so its array is taken by mutable reference and
    // each row is moved out instead of copied.
    auto& items = response.data.get_ref<Row::array_t&>();
    rows.reserve(items.size());
    for (auto& r : items) rows.push_back(std::move(r));
  }
  return rows;
}

Row as_first_item(const Response& response) {
  // Data that is not an array counts as no rows and gets the same LookupError.
  if (!response.data.is_array() || response.data.empty()) throw LookupError("the query returned no rows");
  return response.data.front();
}

Row as_first_item(Response&& response) {
  if (!response.data.is_array() || response.data.empty()) throw LookupError("the query returned no rows");
  return std::move(response.data.front());
}

std::string row_text(const Row& value) { return value.is_string() ? value.get<std::string>() : json_text(value); }

QueryBuilder& QueryBuilder::select(const std::string& columns) {
  query_.select = columns;
  return *this;
}
// Filters pile up in call order and none replaces another: eq("a",1).eq("a",2) keeps both filters.
QueryBuilder& QueryBuilder::eq(const std::string& c, const Row& v) {
  query_.filters.push_back({c, "eq", v});
  return *this;
}
QueryBuilder& QueryBuilder::neq(const std::string& c, const Row& v) {
  query_.filters.push_back({c, "neq", v});
  return *this;
}
QueryBuilder& QueryBuilder::gt(const std::string& c, const Row& v) {
  query_.filters.push_back({c, "gt", v});
  return *this;
}
QueryBuilder& QueryBuilder::ilike(const std::string& c, const std::string& pattern) {
  query_.filters.push_back({c, "ilike", pattern});
  return *this;
}
// The values travel as one JSON array in a single "in" filter; an empty vector gives an empty
// array.
QueryBuilder& QueryBuilder::in_(const std::string& c, const std::vector<Row>& values) {
  Row arr = Row::array();
  for (const auto& v : values) arr.push_back(v);
  query_.filters.push_back({c, "in", arr});
  return *this;
}
QueryBuilder& QueryBuilder::is_(const std::string& c, const std::string& v) {
  query_.filters.push_back({c, "is", v});
  return *this;
}
// order and limit overwrite any earlier call, so only the last one counts.
QueryBuilder& QueryBuilder::order(const std::string& column, bool desc) {
  query_.order = std::make_pair(column, desc);
  return *this;
}
QueryBuilder& QueryBuilder::limit(long long n) {
  query_.limit = n;
  return *this;
}
// update and upsert each overwrite method and body, so the later of the two wins.
QueryBuilder& QueryBuilder::update(const Row& values) {
  query_.method = "update";
  query_.body = values;
  return *this;
}
QueryBuilder& QueryBuilder::upsert(const Row& rows, const std::string& on_conflict, bool ignore_duplicates) {
  query_.method = "upsert";
  // A single object is wrapped into a one-element array, so a backend always finds an array for an
  // upsert.
  query_.body = rows.is_array() ? rows : Row::array({rows});
  query_.on_conflict = on_conflict;
  query_.ignore_duplicates = ignore_duplicates;
  return *this;
}

Response QueryBuilder::execute() const {
  // These checks run before any backend call; an empty map or a body that is not an object is
  // refused here.
  if (query_.method == "update" && (!query_.body.is_object() || query_.body.empty())) {
    throw ValueError("update needs a map of new values");
  }
  // Writing every row of a table by accident is never what a job means.
  if (query_.method == "update" && query_.filters.empty()) {
    throw GeneralError("update of " + query_.table + " without a filter refused");
  }
  // Every upsert row must be an object. An empty array passes, and the direct backend then writes
  // nothing.
  if (query_.method == "upsert") {
    for (const auto& r : query_.body) {
      if (!r.is_object()) throw ValueError("upsert rows must be maps of column to value");
    }
  }
  try {
    // A fiber's thread runs other units while this one waits: in the
    // backend's own waits, or else with the request on a blocking thread,
    // where its time-out counts from now, the wait for that thread included.
    if (backend_->waits_in_fibers()) return backend_->execute(query_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(detail::request_timeout_seconds());
    return run_blocking([&] {
      // The scope sets this blocking thread's deadline, which the backend reads through
      // scoped_request_deadline, and restores the previous one when the lambda returns.
      detail::DeadlineScope scope(deadline);
      return backend_->execute(query_);
    });
  } catch (const ConnectError&) {
    note_unreachable(Unreachable::database);
    throw;
  }
}

void QueryBuilder::each(const std::function<void(Row&&)>& fn) const {
  // update and upsert are refused before the backend is reached.
  if (query_.method != "select") throw ValueError("only a select can be read row by row");
  try {
    if (backend_->waits_in_fibers()) {
      backend_->each(query_, fn);
    } else {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(detail::request_timeout_seconds());
      run_blocking([&] {
        detail::DeadlineScope scope(deadline);
        backend_->each(query_, fn);
      });
    }
  } catch (const ConnectError&) {
    note_unreachable(Unreachable::database);
    throw;
  }
}

// The default reads the whole answer first, so every row is held at once. Data that is not an
// array calls fn never.
void detail::Backend::each(const Query& query, const std::function<void(Row&&)>& fn) {
  Response r = execute(query);
  if (!r.data.is_array()) return;
  for (auto& row : r.data) fn(std::move(row));
}

// The parameters are unnamed because the default never looks at them; nullopt means the backend
// cannot tell.
std::optional<std::vector<std::string>> detail::Backend::lacking_privileges(const std::string&, const std::string&,
                                                                            const std::vector<std::string>&,
                                                                            const std::string&) {
  return std::nullopt;
}

std::optional<std::vector<std::string>> Client::lacking_privileges(const std::string& table,
                                                                   const std::vector<std::string>& columns,
                                                                   const std::string& privilege) const {
  return backend_->lacking_privileges(schema_.value_or("public"), table, columns, privilege);
}

// The new query starts as a select of "*" with no filters, carrying the client's schema.
QueryBuilder Client::table(const std::string& name) const {
  detail::Query q;
  q.schema = schema_;
  q.table = name;
  return QueryBuilder(backend_, std::move(q));
}

// These accessors dereference checked_, which plan_database, the only code allowed to construct a
// plan, sets.
DatabasePlan::Kind DatabasePlan::kind() const { return checked_->kind; }
const std::string& DatabasePlan::shown() const { return checked_->shown; }
const ServiceUrl& DatabasePlan::parts() const { return checked_->parts; }
bool DatabasePlan::certificate_unverified() const { return checked_->connection.certificate_unverified; }

DatabasePlan plan_database(const std::string& url, const std::string& variable) {
  auto scheme_end = url.find("://");
  std::string scheme = scheme_end == std::string::npos ? "" : url.substr(0, scheme_end);
  auto checked = std::make_shared<detail::CheckedUrl>();
  if (scheme == "postgres" || scheme == "postgresql") {
    checked->kind = DatabasePlan::Kind::direct;
    checked->parts = check_service_url(variable, url);
    checked->connection = detail::pg::plan_connection(url, checked->parts, variable);
  } else if (scheme == "http" || scheme == "https") {
    checked->kind = DatabasePlan::Kind::rest;
    checked->parts = check_service_url(variable, url);
    // Trailing slashes are stripped one by one, so a base ending in "//" loses both.
    checked->rest_base = url;
    while (!checked->rest_base.empty() && checked->rest_base.back() == '/') checked->rest_base.pop_back();
    // Messages for REST show the masked base without its user information.
    checked->rest_shown = without_user_info(mask_url(checked->rest_base), UserInfo::drop);
  } else {
    throw ValueError(variable + " must start with https://, http://, postgres:// or postgresql://, got " +
                     mask_url(url));
  }
  // Set after the branch for both kinds; an unknown scheme has already thrown.
  checked->url = url;
  checked->shown = mask_url(url);
  return DatabasePlan(std::move(checked));
}

std::shared_ptr<detail::Backend> make_backend(const DatabasePlan& plan, const std::string& key,
                                              const std::string& role_key) {
  // Any kind that is not rest goes to libpq; key and role_key are used only by the REST backend.
  if (plan.kind() == DatabasePlan::Kind::rest) return detail::make_rest_backend(plan.checked(), key, role_key);
  return detail::make_pg_backend(*plan.checked());
}

std::shared_ptr<detail::Backend> make_backend(const std::string& url, const std::string& key,
                                              const std::string& role_key) {
  // Planned with the default variable name, so errors name "the database URL".
  return make_backend(plan_database(url), key, role_key);
}

Client supa_client(const DatabasePlan& plan, const std::string& key, const std::string& role_key,
                   const std::optional<std::string>& schema) {
  return Client(make_backend(plan, key, role_key), schema);
}

Client supa_client(const std::string& url, const std::string& key, const std::string& role_key,
                   const std::optional<std::string>& schema) {
  return Client(make_backend(url, key, role_key), schema);
}

void set_http_keep_alive(bool on) { detail::set_http_keep_alive(on); }

void load_database_settings() {
  // Each call fills its static on first use, so a bad value throws ValueError here at start rather
  // than later in a worker.
  detail::connect_timeout_seconds();
  detail::request_timeout_seconds();
  detail::pool_size_setting();
  detail::pg_prepare_setting();
  detail::http_keep_alive();
  detail::ca_file_setting();
  allow_plaintext_transport();
  // A missing SUPABASE_URL is each job's own check (its own status).
  static const bool url_checked = [] {
    if (auto url = env_text("SUPABASE_URL")) {
      if (plan_database(*url, "SUPABASE_URL").certificate_unverified()) {
        detail::pg::warn_unverified(*url, "SUPABASE_URL");
      }
    }
    return true;
  }();
  (void)url_checked;
}

std::size_t database_pool_size() { return detail::pool_size_setting(); }

long rest_connect_timeout_seconds() { return detail::connect_timeout_seconds(); }
long rest_timeout_seconds() { return detail::request_timeout_seconds(); }

namespace detail {

long connect_timeout_seconds() {
  // Default 10, and a value outside 1 to kMaxTimeoutSeconds is refused; read once, so later
  // changes to the environment are ignored.
  static const long value =
      static_cast<long>(env_int_in("SUPABASE_CONNECT_TIMEOUT_SECONDS", 10, 1, kMaxTimeoutSeconds));
  return value;
}

const std::optional<std::string>& ca_file_setting() {
  // The file is checked by opening it. Unset gives nullopt (the system's store). An unreadable
  // file throws, and because the static was not set, the next call checks again.
  static const std::optional<std::string> value = [] {
    auto path = env_text("SUPABASE_CA_FILE");
    if (path && !std::ifstream(*path)) throw ValueError("SUPABASE_CA_FILE: cannot read " + *path);
    return path;
  }();
  return value;
}

std::size_t pool_size_setting() {
  static const auto value = static_cast<std::size_t>(env_int_in("SUPABASE_POOL_SIZE", 20, 1, kMaxPoolSize));
  return value;
}

bool pg_prepare_setting() {
  static const bool value = env_bool("SUPABASE_PG_PREPARE", true);
  return value;
}

long request_timeout_seconds() {
  static const long value = static_cast<long>(env_int_in("SUPABASE_TIMEOUT_SECONDS", 300, 1, kMaxTimeoutSeconds));
  return value;
}

namespace {
// Empty means no DeadlineScope is active on this thread.
thread_local std::optional<std::chrono::steady_clock::time_point> scoped_deadline;
}  // namespace

// The outer value is saved so nested scopes unwind in order: an inner scope's destructor brings
// back the outer deadline, not nullopt.
DeadlineScope::DeadlineScope(std::chrono::steady_clock::time_point deadline) : outer_(scoped_deadline) {
  scoped_deadline = deadline;
}

DeadlineScope::~DeadlineScope() { scoped_deadline = outer_; }

std::chrono::steady_clock::time_point scoped_request_deadline() {
  if (scoped_deadline) return *scoped_deadline;
  // Without a scope the time-out counts from this call: with the default 300, that is now plus 300
  // seconds.
  return std::chrono::steady_clock::now() + std::chrono::seconds(request_timeout_seconds());
}

}  // namespace detail

}  // namespace meterops::util
