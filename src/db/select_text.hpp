// PostgREST select text ("id,serial,escos!inner(code)") and the text form
// of filter values, as both database backends and the REST gateway read
// them.
#pragma once

#include <string>
#include <vector>

#include "db/client.hpp"

namespace meterops::util {

// One item of a select text: a column, "*", or an embedded resource
// ("escos!inner(code)") with its own items. A column may be cast, as
// PostgREST allows: "balance::text" gives the column "balance" as text (a
// numeric's exact digits as a JSON string instead of a JSON number).
struct SelectItem {
  std::string name;  // column or resource name; "*" for all columns
  bool embed = false;
  bool inner = false;
  std::string cast;  // a type name of letters, digits and '_'; "" for none
  std::vector<SelectItem> children;
};

// Parses PostgREST select text; GeneralError for unbalanced parentheses or
// empty items.
std::vector<SelectItem> parse_select(const std::string& text);

// The select text without white space outside double quotes.
std::string compact_select(const std::string& text);

// A scalar JSON value as filter text: strings as they are, numbers and
// booleans in JSON form, null as "null"; objects and arrays as compact JSON.
std::string value_text(const Row& value);

}  // namespace meterops::util
