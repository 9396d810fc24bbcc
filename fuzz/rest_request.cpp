// A REST request as the gateway reads it: method, target, Prefer and
// profile headers and body, one per line (the body is the rest). Whatever
// the bytes, the result is a query or a refusal with a 4xx status and a
// message fit for a JSON answer.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz.hpp"
#include "rest_gateway/rest_parse.hpp"

using namespace meterops;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(as_text(data, size));
  std::string field[4];
  std::size_t at = 0;
  for (auto& f : field) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    f = text.substr(at, nl - at);
    at = std::min(nl + 1, text.size());
  }
  const std::string body = text.substr(at);
  auto header = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "Prefer") return field[2];
    if (field[3].empty()) return std::nullopt;
    return field[3];
  };
  try {
    auto r = rest_gateway::parse_rest_request(field[0], field[1], header, body);
    FUZZ_CHECK(!r.query.table.empty());
    FUZZ_CHECK(r.query.method == "select" || r.query.body.is_object() || r.query.body.is_array());
  } catch (const rest_gateway::RestRequestError& e) {
    FUZZ_CHECK(e.status >= 400 && e.status < 500);
    (void)util::Row(std::string(e.what())).dump();  // throws on text that is not UTF-8
    (void)util::Row(e.details).dump();
  }
  return 0;
}
