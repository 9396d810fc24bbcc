// Small text helpers for tests that read program output.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "util/errors.hpp"

namespace meterops::testing {

// The non-empty lines of `text`, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The text of the ValueError `f` throws, or "accepted" when it throws none.
inline std::string value_error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const util::ValueError& e) {
    return e.what();
  }
  return "accepted";
}

}  // namespace meterops::testing
