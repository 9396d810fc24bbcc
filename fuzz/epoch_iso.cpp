// ISO 8601 texts and meter epoch seconds: what parses formats back to a
// text that parses to the same instant; epoch seconds round-trip.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz.hpp"
#include "util/errors.hpp"
#include "vantor/codec/epoch.hpp"

using namespace meterops;
using namespace meterops::vantor::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    DateTime t = parse_iso(as_text(data, size));
    std::string shown = format_iso_utc(t);
    FUZZ_CHECK(parse_iso(shown) == t);
    FUZZ_CHECK(format_iso_utc(parse_iso(shown)) == shown);
  } catch (const util::ValueError&) {
  }
  if (size >= 8) {
    std::int64_t s;
    std::memcpy(&s, data, sizeof s);
    try {
      DateTime t = vexo_epoch_seconds_to_datetime(s);
      FUZZ_CHECK(vexo_datetime_to_epoch_seconds(t) == s);
      FUZZ_CHECK(parse_iso(format_iso_utc(t)) == t);
    } catch (const util::ValueError&) {
    }
  }
  return 0;
}
