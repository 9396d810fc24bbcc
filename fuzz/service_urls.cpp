// Service URLs as settings give them (SUPABASE_URL, FLY_API_HOSTNAME) and the
// masking of secrets in texts other libraries write: a URL is read or refused
// with a ValueError only, the refusal shows the URL masked, masking is
// idempotent, and a secret given to mask_secrets never survives it.
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "util/errors.hpp"
#include "util/secrets.hpp"
#include "util/service_url.hpp"

using namespace meterops;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(as_text(data, size));
  std::string masked = util::mask_url(text);
  FUZZ_CHECK(util::mask_url(masked) == masked);
  try {
    auto u = util::parse_service_url(text);
    FUZZ_CHECK(!u.scheme.empty());
    FUZZ_CHECK(!u.hosts.empty());
    for (const auto& h : u.hosts) FUZZ_CHECK(!h.port || (*h.port >= 1 && *h.port <= 65535));
    (void)util::is_loopback_host(u.hosts.front().host);
  } catch (const util::ValueError& e) {
    // what() is a C string: it ends at a NUL (no setting can hold one).
    std::string m = e.what();
    std::string shown = masked.substr(0, masked.find('\0'));
    FUZZ_CHECK(m.size() >= shown.size() && m.compare(m.size() - shown.size(), shown.size(), shown) == 0);
  }
  // The text's first line as a secret, the rest as the text it hides in.
  auto nl = text.find('\n');
  if (nl != std::string::npos && nl > 0) {
    std::string secret = text.substr(0, nl);
    std::string out = util::mask_secrets(text.substr(nl + 1), {secret});
    if (secret.find('*') == std::string::npos) FUZZ_CHECK(out.find(secret) == std::string::npos);
  }
  return 0;
}
