// What the direct backend does with a postgres(ql):// URL before libpq sees
// it: the URL is checked the way libpq would read it (hosts, ports,
// percent-encoding, connection keywords and their values), and the
// transport is decided, so a password never goes in clear to another host.
// Internal to the database client.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "util/service_url.hpp"

namespace meterops::util::detail::pg {

struct ConnectionPlan {
  // Connection keywords given to libpq after the URL (they take precedence
  // over the URL's own): sslmode and sslrootcert chosen for it.
  std::vector<std::pair<std::string, std::string>> extra;
  // sslmode=require was chosen for a server on another host without a CA to
  // check its certificate against: encrypted, not authenticated.
  bool certificate_unverified = false;
  // The URL's password as written and decoded, to hide in libpq's messages.
  std::vector<std::string> secrets;
};

// ValueError "<variable>: <what it has wrong>: <URL, password masked>" for a
// URL libpq would refuse or misread, and for one that would let the password travel in
// clear to a host that is not loopback (sslmode disable, allow or prefer)
// unless ALLOW_PLAINTEXT_TRANSPORT is true. Without sslmode such a URL gets
// sslmode=verify-full with SUPABASE_CA_FILE as sslrootcert when that is set,
// sslmode=require otherwise.
ConnectionPlan plan_connection(const std::string& url, const std::string& variable);
// The same for a URL check_service_url(variable, url) has already read as `parsed`.
ConnectionPlan plan_connection(const std::string& url, const ServiceUrl& parsed, const std::string& variable);

// Logs the one warning that the certificate of `url`'s server is not
// verified (once per URL and process), naming `variable`.
void warn_unverified(const std::string& url, const std::string& variable);

}  // namespace meterops::util::detail::pg
