// Dates from file names and the gap report's date arguments: any date found
// is a real day whose text reads back to it.
#include <cstdint>
#include <string>

#include "cli/replica_gap_report.hpp"
#include "fuzz.hpp"
#include "profile_logs/replicas/replica_missing_file_utils.hpp"
#include "util/errors.hpp"

using namespace meterops;
using namespace meterops::profile_logs::replicas;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(as_text(data, size));
  if (auto d = extract_date_from_filename(text)) {
    std::string shown = format_date(*d);
    FUZZ_CHECK(parse_date(shown) == d);
    // The date was found in the name: its text, or its digits alone, are in it.
    std::string digits = shown.substr(0, 4) + shown.substr(5, 2) + shown.substr(8, 2);
    FUZZ_CHECK(text.find(shown) != std::string::npos || text.find(digits) != std::string::npos);
  }
  if (auto d = parse_date(text)) FUZZ_CHECK(parse_date(format_date(*d)) == d);
  try {
    auto d = cli::valid_date(text);
    FUZZ_CHECK(parse_date(format_date(d)) == d);
  } catch (const util::ArgumentTypeError&) {
  }
  return 0;
}
