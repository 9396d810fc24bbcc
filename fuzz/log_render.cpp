// Log records carrying arbitrary bytes: both renderings stay one line of
// valid UTF-8, and the JSON one parses back with the same fields.
#include <cstdint>
#include <string>

#include "fuzz.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"

using namespace meterops;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(as_text(data, size));
  std::string half = text.substr(0, size / 2);
  util::LogRecord r{"2024-01-01T00:00:00.000000Z",
                    util::Level::info,
                    "fuzz",
                    half,
                    {{"value", text.substr(size / 2)}, {"n", static_cast<std::int64_t>(size)}}};
  std::string console = util::render_console(r);
  std::string json = util::render_json(r);
  for (const std::string* line : {&console, &json}) {
    FUZZ_CHECK(util::is_valid_utf8(*line));
    FUZZ_CHECK(line->find('\n') == std::string::npos);
  }
  auto back = nlohmann::json::parse(json);
  FUZZ_CHECK(back["event"] == util::valid_utf8(half));
  FUZZ_CHECK(back["value"] == util::valid_utf8(text.substr(size / 2)));
  FUZZ_CHECK(back["n"] == size);
  return 0;
}
