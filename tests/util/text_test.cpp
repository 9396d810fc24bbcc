#include "util/text.hpp"

#include <gtest/gtest.h>

#include "util/logging.hpp"

namespace meterops::util {
namespace {

const std::string R = "\xEF\xBF\xBD";

TEST(Utf8Text, InvalidSequencesBecomeOneReplacementPerMaximalSubpart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"cut \xC3", "cut " + R},      // cut inside a two-byte character
      {"cut \xE2\x82", "cut " + R},  // one replacement for the cut prefix
      {"cut \xF0\x9F\x98", "cut " + R},
      {"\xFF\xFE", R + R},                  // never valid bytes
      {"\xC0\xAF", R + R},                  // overlong
      {"\xE0\x80\xAF", R + R + R},          // overlong three-byte
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\xC3(", R + "("},                   // lead byte followed by ASCII
      {"a\x80z", "a" + R + "z"},            // stray continuation byte
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(valid_utf8(in), want) << testing::PrintToString(in);
    EXPECT_EQ(is_valid_utf8(in), in == want) << testing::PrintToString(in);
    EXPECT_TRUE(is_valid_utf8(valid_utf8(in)));
  }
}

TEST(Utf8Text, JsonTextAndLogLinesNeverThrowOnBadBytes) {
  nlohmann::json j = {{"body", "x\xC3"}, {"list", {"\xFF"}}};
  EXPECT_EQ(json_text(j), "{\"body\":\"x" + R + "\",\"list\":[\"" + R + "\"]}");
  LogRecord r{
      "2024-01-01T00:00:00Z", Level::warning, "mod", "event \xC3", {{"field", "v\xE2\x82"}, {"ctl", "a\x1b[31m"}}};
  std::string console = render_console(r);
  EXPECT_TRUE(is_valid_utf8(console)) << console;
  EXPECT_NE(console.find("event " + R), std::string::npos) << console;
  EXPECT_EQ(console.find('\x1b'), std::string::npos) << "a terminal escape passed through: " << console;
  EXPECT_TRUE(is_valid_utf8(render_json(r)));
}

}  // namespace
}  // namespace meterops::util
