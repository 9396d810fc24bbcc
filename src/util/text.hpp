// Text that comes from outside (answer bodies, error texts of services,
// status messages, file names) made safe to show: invalid UTF-8 becomes
// U+FFFD instead of an exception somewhere downstream.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace meterops::util {

bool is_valid_utf8(std::string_view text);

// `text` with every invalid or cut sequence replaced by U+FFFD (one per
// maximal invalid subpart); valid text comes back unchanged.
std::string valid_utf8(std::string_view text);

// JSON text of `value`; strings holding invalid UTF-8 are shown with U+FFFD
// rather than throwing.
// Keeps the key order of an ordered value.
std::string json_text(const nlohmann::json& value, int indent = -1);
std::string json_text(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace meterops::util
