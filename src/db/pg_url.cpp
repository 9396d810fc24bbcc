#include "db/pg_url.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "util/errors.hpp"
#include "util/logging.hpp"
#include "util/secrets.hpp"
#include "util/service_url.hpp"
#include "util/settings.hpp"
#include "db/detail.hpp"

namespace meterops::util::detail::pg {

namespace {

// The connection keywords this libpq knows (what its URL query may name).
const std::set<std::string>& libpq_keywords() {
  // Built once from libpq's defaults array, which ends with an entry whose keyword is null.
  static const std::set<std::string> keywords = [] {
    std::set<std::string> out;
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> opts(PQconndefaults(), &PQconninfoFree);
    for (auto* o = opts.get(); o && o->keyword; ++o) out.insert(o->keyword);
    out.insert("ssl");  // libpq reads ssl=true as sslmode=require
    return out;
  }();
  return keywords;
}

// Keywords whose values libpq checks only when it connects: a wrong one
// would show up as a failed connection instead of a bad setting.
const std::map<std::string, std::vector<std::string>>& known_values() {
  static const std::map<std::string, std::vector<std::string>> values = {
      {"sslmode", {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}},
      {"gssencmode", {"disable", "prefer", "require"}},
      {"channel_binding", {"disable", "prefer", "require"}},
      {"target_session_attrs", {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"}},
      {"load_balance_hosts", {"disable", "random"}},
      {"sslcertmode", {"disable", "allow", "require"}},
      {"ssl_min_protocol_version", {"TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"}},
      {"ssl_max_protocol_version", {"TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"}},
      {"sslcompression", {"0", "1"}},
      {"sslsni", {"0", "1"}},
      {"keepalives", {"0", "1"}},
      {"ssl", {"true"}},
  };
  return values;
}

bool whole_number(const std::string& v) {
  // At most nine digits, so the value stays below 10^9 and std::stol cannot overflow on it.
  return !v.empty() && v.size() <= 9 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> split(const std::string& text) {
  // Splits at every comma keeping empty pieces: "a,,b" gives a, "" and b, and "" gives one empty
  // piece.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Whether a connection to `address` (a host name, an IP address, a socket
// folder or "" for the default socket) stays on this machine.
bool stays_local(const std::string& address) {
  // An empty piece means the default socket; one starting with '/' or '@' is a socket, not a host.
  return address.empty() || address.front() == '/' || address.front() == '@' || is_loopback_host(address);
}

}  // namespace

ConnectionPlan plan_connection(const std::string& url, const std::string& variable) {
  return plan_connection(url, check_service_url(variable, url), variable);
}

ConnectionPlan plan_connection(const std::string& url, const ServiceUrl& u, const std::string& variable) {
  const std::string shown = mask_url(url);
  auto fail = [&](const std::string& what) { return ValueError(variable + ": " + what + ": " + shown); };
  if (u.scheme != "postgres" && u.scheme != "postgresql")
    throw fail("a scheme that is not postgres:// or postgresql://");

  ConnectionPlan plan;
  if (u.password) plan.secrets.push_back(*u.password);
  for (const auto& [key, value] : u.params) {
    if (!libpq_keywords().count(key)) throw fail("an unknown connection parameter '" + key + "'");
    // Passwords given as parameters join the secrets to mask and skip the value checks.
    if (key == "password" || key == "sslpassword") {
      plan.secrets.push_back(value);
      continue;
    }
    auto known = known_values().find(key);
    if (known != known_values().end() &&
        std::find(known->second.begin(), known->second.end(), value) == known->second.end()) {
      std::string words;
      for (const auto& w : known->second) words += (words.empty() ? "" : ", ") + w;
      throw fail(key + " '" + value + "' that is not one of " + words);
    }
    if ((key == "connect_timeout" || key == "keepalives_idle" || key == "keepalives_interval" ||
         key == "keepalives_count" || key == "tcp_user_timeout") &&
        !whole_number(value)) {
      throw fail(key + " '" + value + "' that is not a whole number");
    }
    if (key == "port") {
      for (const auto& p : split(value)) {
        // Ports form a comma list matching the hosts; an empty piece keeps the default, and
        // whole_number runs before stol, so "5432,,70000" fails on 70000.
        if (!p.empty() && (!whole_number(p) || std::stol(p) < 1 || std::stol(p) > 65535)) {
          throw fail("a port '" + p + "' that is not a number from 1 to 65535");
        }
      }
    }
  }
  // What libpq itself makes of it, should anything above have let through
  // what it refuses. Its message may quote the URL's parts: masked.
  char* error = nullptr;
  // libpq parses the whole URL itself; a null result with no message means it ran out of memory,
  // and its message's trailing newline is trimmed.
  PQconninfoOption* parsed = PQconninfoParse(url.c_str(), &error);
  if (!parsed) {
    std::string why = error ? mask_secrets(error, plan.secrets) : "out of memory";
    PQfreemem(error);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    throw fail("what libpq cannot read (" + why + ")");
  }
  PQconninfoFree(parsed);

  // Where the connection goes: hostaddr (given or from PGHOSTADDR) decides
  // over host names; the default socket when neither names anything.
  std::string hosts;
  if (auto h = u.param("host")) {
    hosts = *h;
  } else {
    for (const auto& h : u.hosts) hosts += (hosts.empty() ? "" : ",") + h.host;
    if (hosts.find_first_not_of(',') == std::string::npos) hosts = env_text_or("PGHOST", "");
  }
  std::string hostaddr = u.param("hostaddr").value_or(env_text_or("PGHOSTADDR", ""));
  std::vector<std::string> addresses = split(hostaddr.empty() ? hosts : hostaddr);
  auto remote = std::find_if(addresses.begin(), addresses.end(), [](const auto& a) { return !stays_local(a); });

  std::optional<std::string> sslmode = u.param("sslmode");
  std::string sslmode_from = "sslmode=";
  // sslmode comes from the URL, then ssl=true read as require, then PGSSLMODE; sslmode_from names
  // the source for the message.
  if (!sslmode && u.param("ssl")) sslmode = "require";
  if (!sslmode) {
    if (auto env = env_text("PGSSLMODE")) {
      sslmode = *env;
      sslmode_from = "PGSSLMODE=";
    }
  }
  const auto& ca_file = ca_file_setting();
  bool verifying = sslmode == "verify-ca" || sslmode == "verify-full";
  // A verifying mode with a CA file and no sslrootcert gets that file, local or not.
  if (verifying && ca_file && !u.param("sslrootcert")) plan.extra.emplace_back("sslrootcert", *ca_file);
  if (remote == addresses.end() || allow_plaintext_transport()) return plan;

  if (sslmode && (*sslmode == "disable" || *sslmode == "allow" || *sslmode == "prefer")) {
    throw ValueError(variable + ": " + sslmode_from + *sslmode + " would let the password travel in clear to " +
                     *remote + ", which is not loopback (" + shown +
                     "): use sslmode=require or verify-full, or set ALLOW_PLAINTEXT_TRANSPORT=true to allow it");
  }
  // No sslmode anywhere: verify-full against the CA file when set, else require, flagged so the
  // caller can warn.
  if (!sslmode) {
    if (ca_file) {
      plan.extra.emplace_back("sslmode", "verify-full");
      plan.extra.emplace_back("sslrootcert", *ca_file);
    } else {
      plan.extra.emplace_back("sslmode", "require");
      plan.certificate_unverified = true;
    }
  }
  return plan;
}

void warn_unverified(const std::string& url, const std::string& variable) {
  static std::mutex mu;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mu);
    // insert returns false for a URL already warned about, so each is logged once per process; the
    // lock is released before logging.
    if (!warned.insert(url).second) return;
  }
  static const auto log = get_logger("util.supabase", __FILE__);
  log.warning(variable +
                  ": the database server's certificate is not verified (sslmode=require: encrypted, but any "
                  "server could answer); set SUPABASE_CA_FILE to the CA certificate that signed it",
              {{"database", mask_url(url)}});
}

}  // namespace meterops::util::detail::pg
