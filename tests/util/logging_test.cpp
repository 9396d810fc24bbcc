// ctest-label: concurrency (starts threads: the ThreadSanitizer stage runs it)
#include "util/logging.hpp"

#include "util/text.hpp"

#include <thread>

#include <gtest/gtest.h>

using namespace meterops::util;

TEST(Logging, BindAddsFieldsAndCallFieldsFollow) {
  LogCapture cap;
  auto log = get_logger("tests.logging", __FILE__).bind({{"esco", "abc"}});
  log.bind({{"serial", "123"}}).info("Syncing meter", {{"n", 3}});
  auto recs = cap.find("Syncing meter", Level::info);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].fields.dump(), R"({"esco":"abc","serial":"123","n":3})");
  EXPECT_EQ(recs[0].logger, "tests.logging");
}

TEST(Logging, ConsoleAndJsonForms) {
  LogRecord r{"2026-01-01T00:00:00.000000Z", Level::warning, "m", "event text",
              Fields{{"a", "x y"}, {"b", 2}, {"c", "plain"}}};
  EXPECT_EQ(render_console(r), R"(2026-01-01T00:00:00.000000Z [warning] event text logger=m a="x y" b=2 c=plain)");
  auto j = nlohmann::json::parse(render_json(r));
  EXPECT_EQ(j["level"], "warning");
  EXPECT_EQ(j["event"], "event text");
  EXPECT_EQ(j["a"], "x y");
}

namespace {

// True when `line` holds no C0 control, DEL or C1 control (U+0080..U+009F)
// and is valid UTF-8: it cannot break the line or steer the terminal.
bool terminal_safe(const std::string& line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9F) return false;
  }
  return is_valid_utf8(line);
}

LogRecord text_record(const std::string& event, Fields fields) {
  return LogRecord{"2026-01-01T00:00:00.000000Z", Level::info, "m", event, std::move(fields)};
}

}  // namespace

// Text from outside (an option's value, a serial from the database) may
// carry terminal controls: the console form shows them escaped, in the event
// text, in text values (then quoted) and inside structured values; the JSON
// form is the library's own.
TEST(Logging, ConsoleEscapesControlCharacters) {
  struct Case {
    std::string text;
    std::string event;  // as shown in the event text
    std::string value;  // as shown as a field value
  };
  const std::vector<Case> cases = {
      {"AC\x1b[31mME\rFAKE", R"(AC\u001b[31mME\rFAKE)", R"("AC\u001b[31mME\rFAKE")"},
      {"line\nbreak", R"(line\nbreak)", R"("line\nbreak")"},
      {"tab\there", R"(tab\there)", R"("tab\there")"},
      {"rub\x7fout", R"(rub\u007fout)", R"("rub\u007fout")"},
      {"bell\a back\b", R"(bell\u0007 back\b)", R"("bell\u0007 back\b")"},
      {std::string("nul\0in", 6), R"(nul\u0000in)", R"("nul\u0000in")"},
      {"csi\xC2\x9B"
       "2J nel\xC2\x85",
       R"(csi\u009b2J nel\u0085)", R"("csi\u009b2J nel\u0085")"},
      {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8", "\"bad\xEF\xBF\xBDutf8\""},
      {"Z\xC3\xBCrich", "Z\xC3\xBCrich", "Z\xC3\xBCrich"},
      {"caf\xC3\xA9 \xE2\x82\xAC 5", "caf\xC3\xA9 \xE2\x82\xAC 5", "\"caf\xC3\xA9 \xE2\x82\xAC 5\""},
      {"\xC2\xA0nbsp and \xC2\xBF", "\xC2\xA0nbsp and \xC2\xBF", "\"\xC2\xA0nbsp and \xC2\xBF\""},
      {R"(quote" back\slash)", R"(quote" back\slash)", R"("quote\" back\\slash")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Fields(c.text).dump(-1, ' ', true, Fields::error_handler_t::replace));
    std::string line = render_console(text_record(c.text, Fields{{"v", c.text}}));
    EXPECT_EQ(line, "2026-01-01T00:00:00.000000Z [info   ] " + c.event + " logger=m v=" + c.value);
    EXPECT_TRUE(terminal_safe(line)) << line;
  }
}

TEST(Logging, ConsoleEscapesInsideStructuredValuesAndKeys) {
  // A trace stays one readable JSON list on the record's line.
  Fields trace = Fields::array({"GeneralError: meter S\x1b[2J1 failed", "  at sync\r", "  rub\x7f \xC2\x9B"});
  Fields row{{"serial", "S\x1b]0;title\x07"}, {"n", 1}};
  std::string line = render_console(text_record("failure", Fields{{"k\x1b", 1}, {"exception", trace}, {"row", row}}));
  EXPECT_EQ(line, R"(2026-01-01T00:00:00.000000Z [info   ] failure logger=m k\u001b=1 )"
                  R"(exception=["GeneralError: meter S\u001b[2J1 failed","  at sync\r","  rub\u007f \u009b"] )"
                  R"(row={"serial":"S\u001b]0;title\u0007","n":1})");
  EXPECT_TRUE(terminal_safe(line));
  EXPECT_EQ(Fields::parse(line.substr(line.find("exception=") + 10, line.find(" row=") - line.find("exception=") - 10)),
            trace);
}

TEST(Logging, JsonKeepsTheLibrarysEscapes) {
  std::string forged = "AC\x1b[31mME\rFAKE\x7f";
  auto r = text_record("no esco found for " + forged, Fields{{"esco", forged}, {"n", 2}});
  r.level = Level::error;
  EXPECT_EQ(
      render_json(r),
      "{\"timestamp\":\"2026-01-01T00:00:00.000000Z\",\"level\":\"error\",\"logger\":\"m\","
      "\"event\":\"no esco found for AC\\u001b[31mME\\rFAKE\x7f\",\"esco\":\"AC\\u001b[31mME\\rFAKE\x7f\",\"n\":2}");
  auto j = Fields::parse(render_json(r));
  EXPECT_EQ(j["event"], "no esco found for " + forged);
  EXPECT_EQ(j["esco"], forged);
}

TEST(Logging, ThresholdDropsLowerLevels) {
  LogCapture cap;
  auto log = get_logger("tests.logging", __FILE__);
  auto before = log_level();
  set_log_level(Level::warning);
  log.info("quiet");
  log.error("loud");
  set_log_level(before);
  EXPECT_FALSE(cap.contains("quiet"));
  EXPECT_TRUE(cap.contains("loud", Level::error));
}

TEST(Logging, HexIsLowercaseWithoutSeparators) { EXPECT_EQ(hex(std::string("\x7e\x00\xAB", 3)), "7e00ab"); }

TEST(Logging, ManyThreadsLoseNoRecord) {
  LogCapture cap;
  auto log = get_logger("tests.logging", __FILE__);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) log.info("tick", {{"i", i}});
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(cap.find("tick").size(), 1600u);
}
