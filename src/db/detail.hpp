// Internals shared by the two database backends: the backend factories and
// the settings they read.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/client.hpp"
#include "db/pg_url.hpp"
#include "db/select_text.hpp"
#include "util/service_url.hpp"

namespace meterops::util::detail {

// What plan_database found: everything a backend needs of its URL.
struct CheckedUrl {
  DatabasePlan::Kind kind = DatabasePlan::Kind::rest;
  std::string url;    // as given: holds the password
  std::string shown;  // password masked, query left out
  ServiceUrl parts;
  // REST: the URL without its trailing '/', and as its messages show it
  // (no user information, no query).
  std::string rest_base;
  std::string rest_shown;
  // Direct: the connection keywords chosen and the secrets to hide.
  pg::ConnectionPlan connection;
};

std::shared_ptr<Backend> make_rest_backend(std::shared_ptr<const CheckedUrl> url, const std::string& key,
                                           const std::string& role_key);
std::shared_ptr<Backend> make_pg_backend(const CheckedUrl& url);

// Whether HTTP connections are reused (SUPABASE_HTTP_KEEPALIVE, default on).
void set_http_keep_alive(bool on);
bool http_keep_alive();

// Connections per database URL of the direct backend, SUPABASE_POOL_SIZE
// (default 20), read once.
std::size_t pool_size_setting();

// Whether the direct backend prepares its statements once per connection
// (SUPABASE_PG_PREPARE, default true), read once. A server that loses them
// between requests turns it off for the pool by itself.
bool pg_prepare_setting();

// Extra CA certificates (PEM file) the REST backend trusts, from
// SUPABASE_CA_FILE, read once; none: the system's store. ValueError when the
// file cannot be read.
const std::optional<std::string>& ca_file_setting();

// Connect time-out from SUPABASE_CONNECT_TIMEOUT_SECONDS (default 10): a
// REST connection, and a direct connection until its session has started.
long connect_timeout_seconds();
// Whole-request time-out of the REST backend, and the longest wait of a
// direct statement for the server, from SUPABASE_TIMEOUT_SECONDS (default
// 300): a service that takes the connection and never answers.
long request_timeout_seconds();

// The deadline of the request the calling thread runs for a caller that
// asked earlier (a fiber whose request waited for a blocking thread): its
// time-out counts from the asking, so the wait comes out of it. Set around
// a backend call by QueryBuilder; a thread only, never a fiber's (fibers
// share their thread's variables).
class DeadlineScope {
 public:
  explicit DeadlineScope(std::chrono::steady_clock::time_point deadline);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
};
// The deadline a DeadlineScope set on this thread, or SUPABASE_TIMEOUT_SECONDS
// from now.
std::chrono::steady_clock::time_point scoped_request_deadline();

}  // namespace meterops::util::detail
