// The simulator's fleet file: any JSON is accepted or refused with a
// ValueError naming what was wrong, and an accepted document stays accepted
// after a round trip through its text.
#include <cstdint>

#include "fleet_file.hpp"
#include "fuzz.hpp"
#include "util/errors.hpp"

using meterops::sim::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json doc = Json::parse(as_text(data, size), nullptr, false);
  if (doc.is_discarded()) return 0;
  try {
    meterops::sim::check_fleet(doc);
  } catch (const meterops::util::ValueError& e) {
    FUZZ_CHECK(std::string_view(e.what()).rfind("fleet file: ", 0) == 0);
    return 0;
  }
  meterops::sim::check_fleet(Json::parse(doc.dump()));
  if (doc.contains("meters")) {
    for (const auto& [serial, meter] : doc["meters"].items()) {
      if (meter.contains("fail") && meter["fail"].contains("message_hex")) {
        auto hex = meter["fail"]["message_hex"].get<std::string>();
        FUZZ_CHECK(meterops::sim::from_hex(hex).size() * 2 == hex.size());
      }
    }
  }
  return 0;
}
