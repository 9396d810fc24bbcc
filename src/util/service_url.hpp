// Service URLs read from settings (SUPABASE_URL, FLY_API_HOSTNAME), checked
// when a program starts rather than when a library first trips over them,
// and the transport rule they share: keys go to another host only over TLS
// unless ALLOW_PLAINTEXT_TRANSPORT says otherwise.
//
//   auto u = util::parse_service_url(text);          // ValueError, nothing secret in it
//   util::require_tls_to_other_hosts("FLY_API_HOSTNAME", u, text);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace meterops::util {

struct UrlHost {
  std::string host;         // decoded, brackets of an IPv6 address removed; "" when none given
  std::optional<int> port;  // none when not given
};

struct ServiceUrl {
  std::string scheme;  // lower case: "https", "postgres", ...
  bool has_user = false;
  std::optional<std::string> password;                      // decoded; for keeping it out of messages
  std::vector<UrlHost> hosts;                               // several only for database URLs (libpq tries them in turn)
  std::string path;                                         // as written, after the hosts and before the query
  std::vector<std::pair<std::string, std::string>> params;  // the query, decoded, in order

  // The last value given for `key`, none when not given.
  std::optional<std::string> param(std::string_view key) const;
};

// Reads `url` as scheme://[user[:password]@]host[:port][,host[:port]...][/path][?key=value&...],
// with percent-encoding anywhere and IPv6 addresses in brackets. A list of
// hosts and a missing host are taken only with a postgres(ql) scheme.
// ValueError "<what it has wrong>: <the URL, password masked>" otherwise;
// the message never quotes the user information or a parameter value.
ServiceUrl parse_service_url(std::string_view url);

// localhost, 127.0.0.0/8 and ::1 (with or without brackets).
bool is_loopback_host(std::string_view host);

// ALLOW_PLAINTEXT_TRANSPORT (true/false, default false), read once;
// ValueError naming it when malformed.
bool allow_plaintext_transport();

// For an http:// URL to a host that is not loopback: ValueError naming
// `variable` and ALLOW_PLAINTEXT_TRANSPORT, unless that allows it. Anything
// else passes.
void require_tls_to_other_hosts(const std::string& variable, const ServiceUrl& parsed, std::string_view url);

// parse_service_url with `variable` named before each error ("<variable>:
// <what>: <URL>"), then require_tls_to_other_hosts.
ServiceUrl check_service_url(const std::string& variable, std::string_view url);

}  // namespace meterops::util
