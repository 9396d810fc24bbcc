// Numeric settings and key settings as read from the environment: a range
// that holds whatever the text (no value wraps round into it), and keys that
// can never carry a line break into a header.
#include "util/settings.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "util/errors.hpp"

using namespace meterops;

namespace {

constexpr const char* kVariable = "METEROPS_TEST_RANGED_SETTING";

// The setting read with `text` in the environment (none: unset).
int64_t read_ranged(const char* text, int64_t lowest, int64_t highest) {
  if (text) {
    setenv(kVariable, text, 1);
  } else {
    unsetenv(kVariable);
  }
  return util::env_int_in(kVariable, 7, lowest, highest);
}

std::string refusal(const char* text, int64_t lowest, int64_t highest) {
  try {
    read_ranged(text, lowest, highest);
  } catch (const util::ValueError& e) {
    return e.what();
  }
  return "<accepted>";
}

}  // namespace

TEST(EnvSettings, RangedWholeNumberKeepsItsBoundsAndRefusesPastThem) {
  EXPECT_EQ(read_ranged(nullptr, 1, 86400), 7);
  EXPECT_EQ(read_ranged("", 1, 86400), 7);
  EXPECT_EQ(read_ranged("1", 1, 86400), 1);
  EXPECT_EQ(read_ranged(" +86400 ", 1, 86400), 86400);
  EXPECT_EQ(read_ranged("-31536000", -31536000, 31536000), -31536000);
  EXPECT_EQ(read_ranged("9223372036854775807", 0, INT64_MAX), INT64_MAX);
  struct Case {
    const char* text;
    int64_t lowest, highest;
    std::string says;
  };
  const Case cases[] = {
      {"0", 1, 86400, kVariable + std::string(" must be at least 1, got 0")},
      {"86401", 1, 86400, kVariable + std::string(" must be a whole number from 1 to 86400, got 86401")},
      // Beyond every integer type: out of range on the side of its sign, never wrapped.
      {"15000000000000000000000", 1, 86400, " must be a whole number from 1 to 86400, got 15000000000000000000000"},
      {"9223372036854775808", 0, INT64_MAX, " must be a whole number from 0 to 9223372036854775807"},
      {"-9223372036854775809", 0, 10, " must be at least 0, got -9223372036854775809"},
      {"4294967297", 1, 65535, " must be a whole number from 1 to 65535, got 4294967297"},
      {"12s", 1, 86400, " must be a whole number, got '12s'"},
      {"1.5", 1, 86400, " must be a whole number, got '1.5'"},
      {"-", 1, 86400, " must be a whole number, got '-'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_NE(refusal(c.text, c.lowest, c.highest).find(c.says), std::string::npos)
        << refusal(c.text, c.lowest, c.highest);
  }
  unsetenv(kVariable);
}

TEST(EnvSettings, KeyWithAControlCharacterIsRefusedWithoutItsValue) {
  const std::pair<const char*, const char*> refused[] = {
      {"k3y-text\r\nX-Injected: yes", "holds a control character"},
      {"k3y-text\n", "ends in a line break"},
      {"k3y-text\r\n", "ends in a line break"},
      {"k3y-text\rmore", "holds a control character"},
      {"k3y-text\t", "holds a control character"},
      {"k3y-text\x7f", "holds a control character"},
  };
  for (const auto& [value, says] : refused) {
    SCOPED_TRACE(says);
    setenv(kVariable, value, 1);
    try {
      util::env_key(kVariable);
      ADD_FAILURE() << "accepted";
    } catch (const util::ValueError& e) {
      std::string what = e.what();
      EXPECT_EQ(what.rfind(kVariable, 0), 0u) << what;
      EXPECT_NE(what.find(says), std::string::npos) << what;
      EXPECT_EQ(what.find("k3y"), std::string::npos) << what;
      EXPECT_EQ(what.find("X-Injected"), std::string::npos) << what;
    }
  }
  setenv(kVariable, "eyJhbGciOiJIUzI1NiJ9.e30.sig-_=", 1);
  EXPECT_EQ(util::env_key(kVariable), "eyJhbGciOiJIUzI1NiJ9.e30.sig-_=");
  setenv(kVariable, "", 1);
  EXPECT_EQ(util::env_key(kVariable), std::nullopt);
  unsetenv(kVariable);
  EXPECT_EQ(util::env_key(kVariable), std::nullopt);
}
