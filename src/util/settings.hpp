// Reading settings from the environment. Programs read one settings struct at
// the top of main(); a malformed number is a ValueError naming the variable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace meterops::util {

// The variable's text; none when unset or empty (an empty setting counts as
// missing, as operators clear a variable by setting it to nothing).
std::optional<std::string> env_text(const char* name);

// The variable's text, or `fallback` when unset or empty.
std::string env_text_or(const char* name, const std::string& fallback);

// A whole number (surrounding blanks allowed), or `fallback` when unset or
// empty. Throws ValueError naming the variable for anything else.
int64_t env_int(const char* name, int64_t fallback);

// A whole number from min_value to max_value, or `fallback` when unset or
// empty. ValueError naming the variable and the value otherwise: "must be a
// whole number" for other text, "must be at least MIN" below the range,
// "must be a whole number from MIN to MAX" above it (digits too many for any
// integer count as out of range on their side). Every numeric setting has
// such a range, so the arithmetic done with it cannot overflow.
int64_t env_int_in(const char* name, int64_t fallback, int64_t min_value, int64_t max_value);

// The longest time-out a setting in seconds may give: a day.
inline constexpr int64_t kMaxTimeoutSeconds = 86400;

// A key or token setting (sent in an HTTP header, or on to a container): the
// variable's text, none when unset or empty. A value holding a line break or
// another control character is a ValueError naming the variable and never
// quoting the value: a line break would end the header early or start a
// forged one, and keys read from files often end in a newline.
std::optional<std::string> env_key(const char* name);

// The same refusal for a key that came another way; `what` names it.
void check_key_text(const std::string& what, std::string_view value);

// A number (decimal, may have a fraction), or `fallback`.
double env_double(const char* name, double fallback);

// true/false, 1/0, yes/no, on/off (any case), or `fallback`.
bool env_bool(const char* name, bool fallback);

}  // namespace meterops::util
