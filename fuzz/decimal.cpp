// Decimal texts and the command-line value checks: a parsed decimal's text
// parses back to an equal decimal with the same text.
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz.hpp"
#include "mediator/validation.hpp"
#include "util/decimal.hpp"
#include "util/errors.hpp"

using namespace meterops;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(as_text(data, size));
  if (auto d = util::Decimal::parse(text)) {
    std::string shown = d->to_string();
    auto again = util::Decimal::parse(shown);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *d);
    FUZZ_CHECK(again->to_string() == shown);
    FUZZ_CHECK((*d <=> *again) == 0);
  }
  auto guard = [](auto fn) {
    try {
      fn();
    } catch (const util::ArgumentTypeError&) {
    } catch (const util::ValueError&) {
    }
  };
  guard([&] { (void)mediator::cli_valid_event_log_idx(text); });
  guard([&] { (void)mediator::cli_valid_decimal(text); });
  guard([&] { (void)mediator::cli_valid_rate(text); });
  guard([&] { (void)mediator::cli_valid_switch(text); });
  return 0;
}
