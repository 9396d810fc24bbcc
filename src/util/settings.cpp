#include "util/settings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "util/errors.hpp"

namespace meterops::util {

namespace {
std::string trim(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}
}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string env_text_or(const char* name, const std::string& fallback) { return env_text(name).value_or(fallback); }

namespace {
// The whole number `raw` holds (blanks around it and a leading '+' allowed);
// none when it has more digits than int64_t holds, `negative` then saying on
// which side. Anything else is a ValueError naming the variable.
struct WholeNumber {
  std::optional<int64_t> value;
  bool negative = false;
  std::string text;  // trimmed
};

WholeNumber whole_number(const char* name, const std::string& raw) {
  WholeNumber n{std::nullopt, false, trim(raw)};
  const char* b = n.text.data();
  const char* e = n.text.data() + n.text.size();
  if (b != e && *b == '+') ++b;
  n.negative = b != e && *b == '-';
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(b, e, out);
  if (n.text.empty() || ptr != e || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    throw ValueError(std::string(name) + " must be a whole number, got '" + raw + "'");
  }
  if (ec == std::errc()) n.value = out;
  return n;
}
}  // namespace

int64_t env_int(const char* name, int64_t fallback) {
  auto raw = env_text(name);
  if (!raw) return fallback;
  auto n = whole_number(name, *raw);
  if (!n.value) throw ValueError(std::string(name) + " must be a whole number, got '" + *raw + "'");
  return *n.value;
}

int64_t env_int_in(const char* name, int64_t fallback, int64_t min_value, int64_t max_value) {
  auto raw = env_text(name);
  if (!raw) return fallback;
  auto n = whole_number(name, *raw);
  // Too many digits for int64_t: beyond the range on the side of its sign.
  bool below = n.value ? *n.value < min_value : n.negative;
  bool above = n.value ? *n.value > max_value : !n.negative;
  if (below) {
    throw ValueError(std::string(name) + " must be at least " + std::to_string(min_value) + ", got " + n.text);
  }
  if (above) {
    throw ValueError(std::string(name) + " must be a whole number from " + std::to_string(min_value) + " to " +
                     std::to_string(max_value) + ", got " + n.text);
  }
  return *n.value;
}

std::optional<std::string> env_key(const char* name) {
  auto v = env_text(name);
  if (v) check_key_text(name, *v);
  return v;
}

void check_key_text(const std::string& what, std::string_view value) {
  auto control = [](char c) { return std::iscntrl(static_cast<unsigned char>(c)) != 0; };
  auto first = std::find_if(value.begin(), value.end(), control);
  if (first == value.end()) return;
  bool only_trailing_breaks = std::all_of(first, value.end(), [](char c) { return c == '\n' || c == '\r'; });
  throw ValueError(what + (only_trailing_breaks ? " ends in a line break" : " holds a control character") +
                   "; a key or token may hold none (the value is not shown)");
}

double env_double(const char* name, double fallback) {
  auto raw = env_text(name);
  if (!raw) return fallback;
  std::string v = trim(*raw);
  char* end = nullptr;
  double out = std::strtod(v.c_str(), &end);
  if (v.empty() || end != v.c_str() + v.size() || !std::isfinite(out)) {
    throw ValueError(std::string(name) + " must be a number, got '" + *raw + "'");
  }
  return out;
}

bool env_bool(const char* name, bool fallback) {
  auto raw = env_text(name);
  if (!raw) return fallback;
  std::string v = trim(*raw);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off") return false;
  throw ValueError(std::string(name) + " must be true or false, got '" + *raw + "'");
}

}  // namespace meterops::util
