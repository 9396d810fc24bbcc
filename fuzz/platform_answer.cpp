// A machines platform list as the orchestrator converts it: every machine
// becomes a container or one of our errors naming it; filters and the
// redaction of environments never throw, and redaction hides every value.
#include <cstdint>

#include "fuzz.hpp"
#include "orchestrate/adapter/machines_orchestrator.hpp"
#include "util/errors.hpp"

using namespace meterops;
using Json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json answer = Json::parse(as_text(data, size), nullptr, false);
  if (answer.is_discarded()) return 0;
  (void)orchestrate::is_error_response(answer);
  Json hidden = orchestrate::redact_env(answer);
  auto check_hidden = [](const Json& m) {
    if (m.is_object() && m.contains("config") && m["config"].is_object() && m["config"].contains("env") &&
        m["config"]["env"].is_object()) {
      for (const auto& [k, v] : m["config"]["env"].items()) FUZZ_CHECK(v == "***");
    }
  };
  check_hidden(hidden);
  if (!answer.is_array()) return 0;
  for (const auto& m : hidden) check_hidden(m);
  auto pred = orchestrate::metadata_filter_fn("meter_id", "m1");
  for (const auto& m : answer) {
    (void)pred(m);
    try {
      orchestrate::Container c = orchestrate::machine_to_container(m);
      FUZZ_CHECK(orchestrate::FLY_STATUS.count(c.status) == 1);
      FUZZ_CHECK(m.is_object() && m["config"]["services"].is_array());
    } catch (const util::Error&) {
    }
  }
  return 0;
}
