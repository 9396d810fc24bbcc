#include "util/service_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "util/errors.hpp"
#include "util/secrets.hpp"
#include "util/settings.hpp"

namespace meterops::util {

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded text; none for a '%' not followed by two hex digits, or one
// that encodes a NUL byte (libpq refuses both).
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool host_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }

bool is_ipv6(const std::string& text) {
  in6_addr a{};
  return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

}  // namespace

std::optional<std::string> ServiceUrl::param(std::string_view key) const {
  std::optional<std::string> out;
  for (const auto& [k, v] : params) {
    if (k == key) out = v;
  }
  return out;
}

ServiceUrl parse_service_url(std::string_view url) {
  const std::string shown = mask_url(url);
  auto fail = [&](const std::string& what) -> ValueError { return ValueError(what + ": " + shown); };

  for (char c : url) {
    if (std::iscntrl(static_cast<unsigned char>(c)) || c == ' ') {
      throw fail("a blank or a control character (write it percent-encoded)");
    }
  }
  ServiceUrl u;
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    throw fail("no scheme (https://, http://, postgres:// or postgresql://)");
  }
  for (char c : url.substr(0, scheme_end)) {
    u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (!std::isalpha(static_cast<unsigned char>(u.scheme[0])) ||
      !std::all_of(u.scheme.begin(), u.scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    throw fail("a malformed scheme");
  }
  bool database = u.scheme == "postgres" || u.scheme == "postgresql";

  std::string_view rest = url.substr(scheme_end + 3);
  // The user information ends at the last '@' (as mask_url reads it). One
  // holding '@', '/' or '?' as they are is refused: libpq and libcurl would
  // each read part of a password as the host, the path or the query (an '@'
  // in a query value is refused alike: it reads %40 just as well).
  std::optional<std::string_view> user_info;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    user_info = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (user_info->find('@') != std::string_view::npos) throw fail("an '@' in the user information (write it as %40)");
    if (user_info->find('/') != std::string_view::npos) throw fail("a '/' in the user information (write it as %2F)");
    if (user_info->find('?') != std::string_view::npos) throw fail("a '?' in the user information (write it as %3F)");
  }
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (user_info) {
    auto colon = user_info->find(':');
    u.has_user = true;
    if (!percent_decode(user_info->substr(0, colon))) throw fail("invalid percent-encoding in the user name");
    if (colon != std::string_view::npos) {
      auto password = percent_decode(user_info->substr(colon + 1));
      if (!password) throw fail("invalid percent-encoding in the password");
      u.password = std::move(*password);
    }
  }
  // Hosts: host[:port], [v6][:port], separated by commas (database URLs).
  std::vector<std::string_view> entries;
  for (std::size_t start = 0;;) {
    auto comma = authority.find(',', start);
    entries.push_back(
        authority.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (entries.size() > 1 && !database) throw fail("more than one host");
  for (std::string_view entry : entries) {
    UrlHost h;
    std::string_view port_text;
    bool has_port = false;
    if (!entry.empty() && entry.front() == '[') {
      auto close = entry.find(']');
      if (close == std::string_view::npos) throw fail("an unclosed '[' in the host");
      h.host = std::string(entry.substr(1, close - 1));
      if (!is_ipv6(h.host)) throw fail("a bracketed host '" + h.host + "' that is not an IPv6 address");
      std::string_view after = entry.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') throw fail("text '" + std::string(after) + "' after the bracketed host");
        port_text = after.substr(1);
        has_port = true;
      }
    } else {
      auto colon = entry.find(':');
      if (colon != std::string_view::npos && entry.find(':', colon + 1) != std::string_view::npos) {
        throw fail("an IPv6 address without brackets (write [" + std::string(entry) + "])");
      }
      auto name = percent_decode(entry.substr(0, colon));
      if (!name) throw fail("invalid percent-encoding in the host");
      h.host = std::move(*name);
      if (colon != std::string_view::npos) {
        port_text = entry.substr(colon + 1);
        has_port = true;
      }
      // A database host may be the folder of a Unix socket (%2Frun%2Fpostgresql).
      bool socket_dir = database && !h.host.empty() && h.host.front() == '/';
      if (!socket_dir && !std::all_of(h.host.begin(), h.host.end(), host_name_char)) {
        throw fail("a host with characters no host name has");
      }
    }
    if (has_port) {
      bool digits = !port_text.empty() && port_text.size() <= 5 &&
                    std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; });
      int port = digits ? std::stoi(std::string(port_text)) : 0;
      if (port < 1 || port > 65535) {
        throw fail("a port '" + std::string(port_text) + "' that is not a number from 1 to 65535");
      }
      h.port = port;
    }
    if (h.host.empty() && !database) throw fail("no host");
    u.hosts.push_back(std::move(h));
  }
  if (!percent_decode(path)) throw fail("invalid percent-encoding in the path");
  u.path = std::string(path);
  if (!query.empty()) {
    for (std::size_t start = 0; start <= query.size();) {
      auto amp = query.find('&', start);
      std::string_view item = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
      if (item.empty()) {
        if (database) throw fail("an empty parameter in the query");
        continue;
      }
      auto eq = item.find('=');
      auto key = percent_decode(item.substr(0, eq));
      if (!key) throw fail("invalid percent-encoding in a parameter name");
      if (database && (eq == std::string_view::npos || item.find('=', eq + 1) != std::string_view::npos)) {
        throw fail("a parameter '" + *key + "' not written as name=value");
      }
      auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
      if (!value) throw fail("invalid percent-encoding in the value of parameter '" + *key + "'");
      u.params.emplace_back(std::move(*key), std::move(*value));
    }
  }
  return u;
}

bool is_loopback_host(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  return false;
}

bool allow_plaintext_transport() {
  static const bool value = env_bool("ALLOW_PLAINTEXT_TRANSPORT", false);
  return value;
}

void require_tls_to_other_hosts(const std::string& variable, const ServiceUrl& parsed, std::string_view url) {
  if (parsed.scheme != "http") return;
  for (const auto& h : parsed.hosts) {
    if (is_loopback_host(h.host) || allow_plaintext_transport()) continue;
    throw ValueError(variable + " must be https:// for host " + h.host +
                     ", which is not loopback: http:// would send its keys in clear (" + mask_url(url) +
                     "); set ALLOW_PLAINTEXT_TRANSPORT=true to allow it");
  }
}

ServiceUrl check_service_url(const std::string& variable, std::string_view url) {
  ServiceUrl parsed;
  try {
    parsed = parse_service_url(url);
  } catch (const ValueError& e) {
    throw ValueError(variable + ": " + e.what());
  }
  require_tls_to_other_hosts(variable, parsed, url);
  return parsed;
}

}  // namespace meterops::util
