/*
 * Turns PostgREST select text into a tree of SelectItem. compact_select drops white space outside
 * double quotes. parse_items then reads comma-separated tokens, calling itself one depth deeper
 * after each '(' and returning at the matching ')'. Each token may carry a "::type" cast and a
 * "!inner" or "!left" hint. value_text gives a row value as filter text.
 */
#include "db/select_text.hpp"

#include <algorithm>
#include <cctype>

namespace meterops::util {

std::string compact_select(const std::string& text) {
  std::string out;
  bool quoted = false;
  for (char c : text) {
    // The quote character toggles the state and is kept itself, so the spaces inside "a b"
    // survive.
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) continue;
    out += c;
  }
  return out;
}

namespace {

std::vector<SelectItem> parse_items(const std::string& s, std::size_t& i, int depth) {
  std::vector<SelectItem> items;
  for (;;) {
    std::size_t start = i;
    while (i < s.size() && s[i] != ',' && s[i] != '(' && s[i] != ')') ++i;
    std::string token = s.substr(start, i - start);
    if (token.empty()) throw GeneralError("bad select text: an empty column name in '" + s + "'");
    SelectItem item;
    if (auto cast = token.find("::"); cast != std::string::npos) {
      item.cast = token.substr(cast + 2);
      token.resize(cast);
      bool type_name = !item.cast.empty() && std::isalpha(static_cast<unsigned char>(item.cast[0])) &&
                       std::all_of(item.cast.begin(), item.cast.end(),
                                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
      // Example: "balance::text" gives the name "balance" with the cast "text". "*::text",
      // "::text" and "escos!inner::text" throw.
      if (!type_name || token.empty() || token == "*" || token.find('!') != std::string::npos) {
        throw GeneralError("bad select text: a cast ::" + item.cast + " where only a column can be cast in '" + s +
                           "'");
      }
    }
    auto bang = token.find('!');
    item.name = token.substr(0, bang);
    if (bang != std::string::npos) {
      std::string hint = token.substr(bang + 1);
      if (hint == "inner") {
        item.inner = true;
      } else if (hint != "left") {
        throw GeneralError("bad select text: unknown hint !" + hint);
      }
    }
    if (i < s.size() && s[i] == '(') {
      if (!item.cast.empty()) throw GeneralError("bad select text: an embedded resource cannot be cast in '" + s + "'");
      ++i;
      item.embed = true;
      item.children = parse_items(s, i, depth + 1);
    }
    items.push_back(std::move(item));
    // Only the top level may end at the end of the text. "a(b" reaches the end at depth 1 and
    // throws.
    if (i == s.size()) {
      if (depth > 0) throw GeneralError("bad select text: missing ')' in '" + s + "'");
      return items;
    }
    char c = s[i++];
    if (c == ',') continue;
    // A ')' at depth 0, as in "a)b", throws below.
    if (c == ')' && depth > 0) return items;
    throw GeneralError("bad select text: unexpected '" + std::string(1, c) + "' in '" + s + "'");
  }
}

}  // namespace

std::vector<SelectItem> parse_select(const std::string& text) {
  std::string s = compact_select(text);
  // Empty or all-blank text selects every column.
  if (s.empty()) s = "*";
  std::size_t i = 0;
  auto items = parse_items(s, i, 0);
  if (items.empty()) throw GeneralError("bad select text: nothing selected");
  return items;
}

std::string value_text(const Row& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "null";
  return v.dump();
}

}  // namespace meterops::util
