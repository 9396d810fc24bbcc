// Properties text and the fetcher settings built on it: parsed or a clear
// error, never anything else.
#include <cstdint>

#include "fuzz.hpp"
#include "profile_logs/fetcher_settings.hpp"
#include "profile_logs/properties.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

using namespace meterops;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  profile_logs::Properties props;
  try {
    props = profile_logs::parse_properties(as_text(data, size));
  } catch (const util::ConfigException&) {
    return 0;
  }
  for (const auto& [k, v] : props.entries()) {
    FUZZ_CHECK(util::is_valid_utf8(k) && util::is_valid_utf8(v));
    FUZZ_CHECK(props.find(k) != nullptr && *props.find(k) == v);
  }
  try {
    profile_logs::FetcherSettings settings(props);
    (void)settings.get_root_folder();
  } catch (const util::Error&) {
  }
  return 0;
}
