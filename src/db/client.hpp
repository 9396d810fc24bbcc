// The database client: PostgREST-style query chains over two backends.
//
//   auto db = util::supa_client(url, anon_key, role_key);            // default schema
//   auto rows = util::as_list(db.table("meter_registry")
//                                 .select("id,ip_address,serial,hardware")
//                                 .eq("esco", esco_id).eq("mode", "active")
//                                 .order("serial").execute());
//
// The URL scheme picks the backend: http(s):// talks to the hosted project's
// REST interface under /rest/v1/; postgres(ql):// runs one parameterised SQL
// statement per chain through libpq and returns the same JSON rows.
// A client is cheap to copy and safe to use from many threads at once.
// Unreachable service: ConnectError. Any other failure: GeneralError with the
// service's message. Keys and tokens never appear in errors or logs.
// No wait is endless: a service that stops answering ends a direct statement
// after SUPABASE_TIMEOUT_SECONDS with a ConnectError, and a REST request with
// a GeneralError (a read) or a ConnectError (a write). The time-out counts
// from execute(): a wait for a free connection (or a thread to send on) comes
// out of it, and one that uses it all up is a ConnectError. A write is never sent
// twice by the client itself: when its answer is lost (time-out, reset) the
// error is a ConnectError and the caller reads the row back to learn what
// happened; an answered refusal (a 5xx too) is a GeneralError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/errors.hpp"
#include "util/service_url.hpp"

namespace meterops::util {

using Row = nlohmann::ordered_json;

// The result of execute(): `data` is a JSON array of row objects.
struct Response {
  Row data = Row::array();
};

// The rows as a list (empty when none). From a response that is going away
// (as_list(query.execute())) the rows are moved out, not copied.
std::vector<Row> as_list(const Response& response);
std::vector<Row> as_list(Response&& response);
// The first row; LookupError when there is none.
Row as_first_item(const Response& response);
Row as_first_item(Response&& response);
// A column value as text: strings as they are, anything else as JSON.
std::string row_text(const Row& value);

namespace detail {

struct Filter {
  std::string column;  // may be a dotted path into an embedded resource
  std::string op;      // "eq", "neq", "gt", "ilike", "in", "is"
  Row value;           // scalar; an array for "in"; "null"/"true"/"false" text for "is"
};

// One query chain, as built; what a backend executes.
struct Query {
  std::optional<std::string> schema;
  std::string table;
  std::string method = "select";  // "select", "update", "upsert"
  std::string select = "*";
  std::vector<Filter> filters;
  std::optional<std::pair<std::string, bool>> order;  // column, descending
  std::optional<long long> limit;
  Row body;                 // update: object of new values; upsert: array of rows
  std::string on_conflict;  // upsert key columns, comma-separated
  bool ignore_duplicates = false;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Response execute(const Query& query) = 0;
  // True when the backend's waits let a fiber's thread run other fibers
  // (util/fiber); otherwise a fiber's request runs on a blocking thread.
  virtual bool waits_in_fibers() const { return false; }
  // A select's rows one at a time, in order. By default the whole answer is
  // read first; a backend that can stream overrides it.
  virtual void each(const Query& query, const std::function<void(Row&&)>& fn);
  // The columns of schema.table (every column when `columns` is empty) on
  // which the backend's own role lacks `privilege` ("SELECT", "INSERT",
  // "UPDATE"); none when the backend cannot tell (REST: only the gateway
  // knows its role's grants). Reads the catalog, writes nothing.
  virtual std::optional<std::vector<std::string>> lacking_privileges(const std::string& schema,
                                                                     const std::string& table,
                                                                     const std::vector<std::string>& columns,
                                                                     const std::string& privilege);
};

}  // namespace detail

namespace detail {
struct CheckedUrl;
}  // namespace detail

// A database URL read and checked once: the backend it picks, its parts,
// the text messages show for it and, for a direct URL, the transport chosen
// for it. Clients made from a plan neither parse nor check the URL again: a
// job plans its URL at start and builds every unit's client from the plan.
// Only plan_database makes one, so holding one means the URL passed its
// checks. Immutable and cheap to copy.
class DatabasePlan {
 public:
  enum class Kind { rest, direct };

  Kind kind() const;
  // The URL as messages show it: the password masked, the query left out.
  const std::string& shown() const;
  // The URL's parts, decoded. They hold its password: never for messages.
  const ServiceUrl& parts() const;
  // A direct URL to another host without a CA to check its server's
  // certificate against: sslmode=require (encrypted, not authenticated).
  bool certificate_unverified() const;
  // What the backends read.
  const std::shared_ptr<const detail::CheckedUrl>& checked() const { return checked_; }

 private:
  explicit DatabasePlan(std::shared_ptr<const detail::CheckedUrl> checked) : checked_(std::move(checked)) {}
  friend DatabasePlan plan_database(const std::string& url, const std::string& variable);

  std::shared_ptr<const detail::CheckedUrl> checked_;
};

// Reads and checks `url` as supa_client does, naming `variable` in its
// errors: ValueError "<variable> must start with https://, http://,
// postgres:// or postgresql://, got <URL masked>" for another scheme, and
// for the rest what check_service_url (and for a direct URL the transport
// rule) says. Never connects.
DatabasePlan plan_database(const std::string& url, const std::string& variable = "the database URL");

class QueryBuilder {
 public:
  QueryBuilder(std::shared_ptr<detail::Backend> backend, detail::Query query)
      : backend_(std::move(backend)), query_(std::move(query)) {}

  QueryBuilder& select(const std::string& columns);
  QueryBuilder& eq(const std::string& column, const Row& value);
  QueryBuilder& neq(const std::string& column, const Row& value);
  QueryBuilder& gt(const std::string& column, const Row& value);
  QueryBuilder& ilike(const std::string& column, const std::string& pattern);
  QueryBuilder& in_(const std::string& column, const std::vector<Row>& values);
  QueryBuilder& is_(const std::string& column, const std::string& value);  // "null", "true", "false"
  QueryBuilder& order(const std::string& column, bool desc = false);
  QueryBuilder& limit(long long n);
  // update(...).execute() returns the rows it changed, as they are after the
  // change (REST: Prefer: return=representation; direct: UPDATE ... RETURNING).
  // A conditional update whose filters match nothing returns no rows, which
  // is how a caller claims a row against concurrent runs:
  //   auto won = as_list(db.table("topups").update({{"status", "pushing_token"}})
  //                          .eq("id", id).eq("status", "wait_token_push").execute());
  QueryBuilder& update(const Row& values);
  QueryBuilder& upsert(const Row& rows, const std::string& on_conflict = "", bool ignore_duplicates = false);

  Response execute() const;
  // A select's rows handed to `fn` one by one, in the order execute() gives
  // them, without holding them all: a fleet's meter list stays as small as
  // what the caller keeps of it. The direct backend reads the rows as they
  // arrive. Same errors as execute(); an exception from `fn` ends the read.
  void each(const std::function<void(Row&&)>& fn) const;
  const detail::Query& query() const { return query_; }

 private:
  std::shared_ptr<detail::Backend> backend_;
  detail::Query query_;
};

class Client {
 public:
  Client(std::shared_ptr<detail::Backend> backend, std::optional<std::string> schema)
      : backend_(std::move(backend)), schema_(std::move(schema)) {}
  QueryBuilder table(const std::string& name) const;
  const std::optional<std::string>& schema() const { return schema_; }
  // Backend::lacking_privileges on the client's schema ("public" by default).
  std::optional<std::vector<std::string>> lacking_privileges(const std::string& table,
                                                             const std::vector<std::string>& columns,
                                                             const std::string& privilege) const;

 private:
  std::shared_ptr<detail::Backend> backend_;
  std::optional<std::string> schema_;
};

// Builds a client for `url` (http://, https://, postgres://, postgresql://);
// ValueError for any other scheme. `key` is the project's anonymous key,
// `role_key` the key whose role the requests run as; `schema` none means the
// default schema.
// Reads and checks the client's process-wide settings now (programs call it
// at start): SUPABASE_CONNECT_TIMEOUT_SECONDS, SUPABASE_TIMEOUT_SECONDS,
// SUPABASE_POOL_SIZE (whole numbers >= 1), SUPABASE_PG_PREPARE and
// SUPABASE_HTTP_KEEPALIVE (true or false), SUPABASE_CA_FILE (a readable PEM file of CA certificates the REST
// backend trusts instead of the system's, for a private gateway). ValueError
// naming the variable and the value otherwise.
void load_database_settings();

// SUPABASE_POOL_SIZE (default 20, 1 to kMaxPoolSize): the most requests one
// database URL runs at once.
inline constexpr std::int64_t kMaxPoolSize = 10'000;
std::size_t database_pool_size();

// The REST time-outs those settings give, in seconds (connect, whole request),
// for other HTTP calls that should be bounded alike.
long rest_connect_timeout_seconds();
long rest_timeout_seconds();

Client supa_client(const std::string& url, const std::string& key, const std::string& role_key,
                   const std::optional<std::string>& schema = std::nullopt);
// The same from a checked URL: nothing is parsed or checked again, so a job
// that makes a client per unit pays for its URL once.
Client supa_client(const DatabasePlan& plan, const std::string& key, const std::string& role_key,
                   const std::optional<std::string>& schema = std::nullopt);

// The backend supa_client would use for `url` (same keys, same ValueError),
// for a program that runs query descriptions of its own, such as the REST
// gateway running the requests it reads against PostgreSQL.
std::shared_ptr<detail::Backend> make_backend(const std::string& url, const std::string& key,
                                              const std::string& role_key);
std::shared_ptr<detail::Backend> make_backend(const DatabasePlan& plan, const std::string& key,
                                              const std::string& role_key);

// Whether the REST backend keeps its connections between requests; by
// default SUPABASE_HTTP_KEEPALIVE (on). For benchmarks and tests that compare
// both ways in one process.
void set_http_keep_alive(bool on);

}  // namespace meterops::util
